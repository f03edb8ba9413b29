// Writes the seed corpus of a fuzz target into the directory given:
//   files  every infected sample of the file-check tests and its clean host;
//   keys   what terminals send for the keys the decoder knows, Ctrl-C, UTF-8 and broken
//          sequences;
//   gdb    replies as a stub sends them: good and bad checksums, run-length encoding, an
//          acknowledgement before a reply, a stop packet before the acknowledgement.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/gdb_remote.h"
#include "support/fixtures.h"
#include "support/infect.h"

namespace velmo::test {
namespace {

Bytes BytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

void Save(const std::filesystem::path& directory, std::size_t number, const Bytes& bytes) {
    WriteFile(directory / ("seed-" + std::to_string(number)), bytes);
}

void SaveTexts(const std::filesystem::path& directory, const std::vector<std::string>& texts) {
    for (std::size_t n = 0; n < texts.size(); ++n) {
        Save(directory, n, BytesOf(texts[n]));
    }
}

void MakeSeeds(const std::string& kind, const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    if (kind == "files") {
        std::size_t n = 0;
        for (const InfectedSample& sample : InfectedSamples()) {
            Save(directory, n++, sample.infected);
            Save(directory, n++, sample.clean);
        }
    } else if (kind == "keys") {
        SaveTexts(directory, {
                                 "abc\r",
                                 "\x1b[A\x1b[B\x1b[C\x1b[D",
                                 "\x1bOP\x1bOQ\x1bOR\x1bOS",
                                 "\x1b[15~\x1b[24~\x1b[2~\x1b[3~\x1b[5;2~",
                                 "\x1b[[A\x1b[[E",
                                 "\x1b",
                                 "\x1b"
                                 "x\x1b[",
                                 "\x1b[?1;2c\x1b[<0;10;5M",
                                 "\xc3\xa7\xc3\xa3o\xe2\x94\x80",
                                 "\xc3(\xe2\x82\xf0\x9f\x98",
                                 "\x03\x7f\x08q",
                                 "\x1b[123456789012345678~",
                             });
    } else if (kind == "gdb") {
        SaveTexts(directory, {
                                 FramePacket("OK"),
                                 FramePacket("T05thread:01;"),
                                 FramePacket("0* 11") + FramePacket("E01"),
                                 "+" + FramePacket("00000000"),
                                 FramePacket("S05") + "+" + FramePacket("ffff*\"0"),
                                 "$OK#00$OK#9a",
                                 "-+$OK#9A",
                                 "$*}ab#zz$#00",
                                 "++--" + FramePacket("12*!") + "$abc",
                             });
    } else {
        std::fprintf(stderr, "no seeds of the kind %s\n", kind.c_str());
        std::exit(2);
    }
}

}  // namespace
}  // namespace velmo::test

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s files|keys|gdb DIRECTORY\n", argv[0]);
        return 2;
    }
    velmo::test::MakeSeeds(argv[1], argv[2]);
    return 0;
}
