#!/usr/bin/env bash
# The bash completion of velmo, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the
# function called, COMPREPLY compared with what a user should be offered.
set -uo pipefail
completion=${1:?usage: completion_test.sh PATH/velmo.bash}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd "$work" || exit 1
mkdir games
touch disk.img floppy.IMA notes.txt games/hd.img

# shellcheck source=/dev/null
source "$completion"
failures=0

offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _velmo
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
    local what=$1 got=$2 want=$3
    if [[ $got != "$want" ]]; then
        echo "FAIL: $what: got '$got', want '$want'"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

expect "an option by its start" "$(offered velmo --con)" "--console "
expect "the console modes" "$(offered velmo --console '')" "cp437 plain terminal "
expect "the letters of --disk" "$(offered velmo --disk '')" "A= B= C= D= "
expect "the images of --disk" "$(offered velmo --disk A=d)" "A=disk.img "
expect "the folders of --folder" "$(offered velmo --folder E=g)" "E=games "
expect "drives, folders and images, no other files" "$(offered velmo '')" \
    "A: B: C: D: E: F: G: H: I: disk.img floppy.IMA games "
expect "an image in a folder" "$(offered velmo games/)" "games/hd.img "
expect "the short options" "$(offered velmo -)" "$(printf '%s\n' --disk --folder --geometry \
    --memory --read-only --dry-run --output --backup --no-backup --restore --report --verdict \
    --each --files-from --null --jobs --batch --console --quiet --help --version -h -V |
    sort | tr '\n' ' ')"

exit $((failures > 0))
