// A program that links one layer of velmo whole with only the layers below it: building it is
// the check that the layer reaches nothing above (the phases nothing of the host).
int main() {
    return 0;
}
