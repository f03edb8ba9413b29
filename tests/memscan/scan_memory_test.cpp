// The memory phase over memory images of test machines: each resident virus found with its own
// texts, disarmed byte for byte, and gone on the next run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/memory_images.h"
#include "support/memory_run.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Change = std::function<void(Bytes&)>;

// ElementsAreArray compares count, order and spelling, so the two trailing blanks and the separate
// "\n" are part of what the phase must write.
const std::vector<std::string> nothing_found = {"[ NADA ENCONTRADO ]  ", "\n"};
const std::string removed = "     [ * RETIRADO * ]     ";

// Both changes work on a memory image: plant turns the clean one into the input, and disarm runs
// on a copy of that planted image. Disarm can therefore read the pointers and entry bytes that the
// virus saved and copy them back, instead of naming their values.
struct InfectedCase {
    const char* name;
    Change plant;                    // on a clean 640 KiB machine
    std::vector<std::string> texts;  // what the phase writes
    Change disarm;                   // what the disarm changes, worked out by hand
};

// The source comes before the destination, the reverse of memcpy. Swapping the two would overwrite
// the saved copy with the hook.
void Copy(Bytes& memory, RealAddress from, RealAddress to, std::uint32_t count) {
    Put(memory, to, Get(memory, from, count));
}

// The trojecto 872 hooks of one case.
Change Trojecto872(Trojecto872Hooks hooks) {
    // The hooks are captured by value because the test calls the returned function long after this
    // one has returned.
    return [hooks](Bytes& memory) { PlantTrojecto872(memory, hooks); };
}

// Both vectors come back from the segment's saved copies, whichever hooks were planted; the cases
// with one hook use this same expectation. The 873 zeros cover offsets 0000 to 0368, so the saved
// pointers at 0468 and 046C stay in memory.
Change Trojecto872Restored(std::uint16_t segment) {
    return [segment](Bytes& memory) {
        Copy(memory, RealAddress{segment, 0x046C}, Vector(0x08), 4);
        Copy(memory, RealAddress{segment, 0x0468}, Vector(0x21), 4);
        Fill(memory, RealAddress{segment, 0}, 873, 0);
    };
}

// Natas is disarmed by its pointers alone: nothing is zeroed, so the rest of its planted bytes
// must still be there after the run. This form fits the cases reached through vector 21h or the
// disk chain pointer.
Change NatasPointersRestored(std::uint16_t segment) {
    return [segment](Bytes& memory) {
        Copy(memory, RealAddress{segment, 0x13EB}, disk_chain_at, 4);
        Copy(memory, RealAddress{segment, 0x13FB}, Vector(0x21), 4);
    };
}

// Here the vectors stay as they are and the code they point to is repaired. GetFarPointer follows
// each vector to its entry, and five saved bytes go back there: 13D9 to 13DD for interrupt 13h,
// then 13DE to 13E2 for 21h.
Change NatasEntriesRestored(std::uint16_t segment) {
    return [segment](Bytes& memory) {
        Copy(memory, RealAddress{segment, 0x13D9}, GetFarPointer(memory, Vector(0x13)), 5);
        Copy(memory, RealAddress{segment, 0x13DE}, GetFarPointer(memory, Vector(0x21)), 5);
    };
}

// One saved pointer serves both the interrupt 13h vector and the disk chain. It lies at offset
// 0020, inside the 1665 bytes cleared last (0000 to 0680), so both copies must come before the
// fill or they would copy zeros.
Change SennaRestored(std::uint16_t paragraph) {
    return [paragraph](Bytes& memory) {
        Copy(memory, RealAddress{paragraph, 0x0020}, Vector(0x13), 4);
        Copy(memory, RealAddress{paragraph, 0x0020}, disk_chain_at, 4);
        Fill(memory, RealAddress{paragraph, 0}, 1665, 0);
    };
}

// The saved pointer at 10C lies within the 1025 bytes that are cleared, 0 to 400h from the start,
// so it is copied out first.
Change FreddyRestored(RealAddress at) {
    return [at](Bytes& memory) {
        Copy(memory, at.Plus(0x10C), Vector(0x21), 4);
        Fill(memory, at, 1025, 0);
    };
}

// Stoned and Michelangelo differ here just in where the old disk pointer is saved: 09h or 0Ah from
// the start. Either place is inside the 513 bytes cleared, so the fill has to stay last.
Change BootVirusRestored(RealAddress at, std::uint32_t saved) {
    return [at, saved](Bytes& memory) {
        Copy(memory, at.Plus(saved), Vector(0x13), 4);
        Copy(memory, at.Plus(saved), disk_chain_at, 4);
        Fill(memory, at, 513, 0);
    };
}

// The BIOS disk entry moved to F000:FFFD, so that a five-byte entry wraps to F000:0000.
void DiskEntryNearSegmentEnd(Bytes& memory) {
    // Offsets FFFD, FFFE and FFFF hold the first three bytes of the entry, and 0000 and 0001 the
    // other two. All five values differ, so a byte restored to the wrong place shows up in the
    // comparison.
    PutFarPointer(memory, Vector(0x13), RealAddress{0xF000, 0xFFFD});
    Put(memory, RealAddress{0xF000, 0xFFFD}, std::array<std::uint8_t, 3>{0xCF, 0x11, 0x22});
    Put(memory, RealAddress{0xF000, 0x0000}, std::array<std::uint8_t, 2>{0x33, 0x44});
}

const std::vector<std::string> senna_texts = {"Contaminado: AYRTON SENNA", "  [ * RETIRADO * ]",
                                              "\n"};
const std::vector<std::string> stoned_texts = {"\aContaminado: STONED ", " [ * RETIRADO * ]", "\n"};
const std::vector<std::string> freddy_texts = {"\aContaminado: FREDDY KRUEGER ",
                                               " [ * RETIRADO * ]", "\n"};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InfectedCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const InfectedCase& infected, std::ostream* out) {
    *out << infected.name;
}

class InfectedMemory : public ::testing::TestWithParam<InfectedCase> {};

// The image file carries the state between the two runs: the first run must change it exactly as
// disarm does, and the second must report nothing and leave it as it is.
TEST_P(InfectedMemory, FoundReportedDisarmedAndGoneOnTheNextRun) {
    const InfectedCase& infected = GetParam();
    TempDir dir;
    Bytes memory = CleanMachineMemory();
    infected.plant(memory);
    WriteFile(dir / "memory.img", memory);
    // The copy is taken after planting, not from the clean machine. Bytes of the virus that the
    // disarm does not touch must therefore still be there, and a phase that cleared too much would
    // fail as surely as one that cleared too little.
    Bytes expected = memory;
    infected.disarm(expected);

    const MemoryPhaseRun first = RunMemoryPhase(dir / "memory.img");
    EXPECT_THAT(first.texts, ElementsAreArray(infected.texts));
    // The count is separate from the "\a" characters in the texts: JoshiB expects two of those and
    // Ayrton Senna none, yet one beep is expected for both.
    EXPECT_EQ(first.beeps, 1);
    const Bytes disarmed = ReadFile(dir / "memory.img");
    EXPECT_EQ(Differences(disarmed, expected), "");

    // This run starts from the file the first one left, so it also shows that the disarmed remains
    // are not taken for a virus again.
    const MemoryPhaseRun second = RunMemoryPhase(dir / "memory.img");
    EXPECT_THAT(second.texts, ElementsAreArray(nothing_found));
    EXPECT_EQ(second.beeps, 0);
    EXPECT_EQ(Differences(ReadFile(dir / "memory.img"), expected), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InfectedMemory,
    ::testing::Values(
        InfectedCase{"LendroKelly",
                     PlantLendroKelly,
                     {"[ Contaminado LendroKelly ]", removed, "\n"},
                     [](Bytes& memory) {
                         // For this virus the old disk pointer is read from the vector of
                         // interrupt 7Fh, not from the virus's own segment. That vector itself
                         // keeps its value.
                         Copy(memory, Vector(0x7F), disk_chain_at, 4);
                         // The 301 zeros reach 9FC0:012C, short of the second group at 02DD.
                         Fill(memory, RealAddress{0x9FC0, 0}, 301, 0);
                     }},
        InfectedCase{"JoshiB",
                     PlantJoshi,
                     // The saved pointer at 9F80:071B is F000:EC59: bytes 59 EC 00 F0.
                     {"[ Contaminado:  JOSHI B   ]", "\n", "40832", "\n", "89", "\n", "236", "\n",
                      "0", "\n", "240", "\n", "\n", "\a", "\a", removed, "\n"},
                     [](Bytes& memory) {
                         // The numbers in the texts are decimal: 40832 is the segment 9F80h, and
                         // 89, 236, 0 and 240 are the pointer's four bytes 59h, ECh, 00h and F0h
                         // in memory order. Planting another pointer or segment would change these
                         // texts too.
                         Copy(memory, RealAddress{0x9F80, 0x071B}, disk_chain_at, 4);
                         // The zeros end at offset 0200, so the saved pointer at 071B outlives the
                         // disarm.
                         Fill(memory, RealAddress{0x9F80, 0}, 513, 0);
                     }},
        InfectedCase{"Trojecto1561",
                     [](Bytes& memory) { PlantTrojecto1561(memory); },
                     {"[Contaminado:TROJECTO1561/ATHENAS]", removed, "\n"},
                     [](Bytes& memory) {
                         // Vector 21h is the one pointer put back here; the disk chain is expected
                         // to stay untouched.
                         Copy(memory, RealAddress{0x7000, 0x0736}, Vector(0x21), 4);
                         // The zeros cover 0000 to 00FE. The saved pointer at 0736 lies beyond
                         // them and must remain.
                         Fill(memory, RealAddress{0x7000, 0}, 255, 0);
                     }},
        InfectedCase{"Trojecto872BothHooks",
                     Trojecto872({}),
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"Trojecto872DosHookOnly",
                     Trojecto872({{0, 0}, {0x7400, 0x0200}}),
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"Trojecto872TimerHookOnly",
                     Trojecto872({{0x7400, 0x0100}, {0, 0}}),
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"Trojecto872SavedVectorsFromTheTimerHooksSegment",
                     [](Bytes& memory) {
                         // The timer hook is in segment 7400 and the DOS hook in 7800, so the case
                         // tells which of the two the phase takes its segment from.
                         PlantTrojecto872(memory, {{0x7400, 0x0100}, {0x7800, 0x0200}});
                         // These decoy pointers differ from what is saved in segment 7400. If the
                         // phase read its saved vectors here, 1111:2222 and 3333:4444 would turn
                         // up in the vector table and the image comparison would fail.
                         PutTrojecto872SavedVectors(memory, 0x7800, RealAddress{0x1111, 0x2222},
                                                    RealAddress{0x3333, 0x4444});
                     },
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"Trojecto872TimerHookWrapsInItsSegment",
                     Trojecto872({{0x7400, 0xFFF8}, {0, 0}}),
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"Trojecto872DosHookWrapsInItsSegment",
                     Trojecto872({{0, 0}, {0x7400, 0xFFF5}}),
                     {"[ Contaminado: TROJECTO 872 ]", removed, "\n"},
                     Trojecto872Restored(0x7400)},
        InfectedCase{"NatasThroughVector21h",
                     [](Bytes& memory) { PlantNatas(memory, NatasWay::dos_vector); },
                     {"Contaminadod: NATAS ", " [ * RETIRADO * ]", "\n"},
                     NatasPointersRestored(0x9A00)},
        InfectedCase{"NatasThroughTheDiskEntry",
                     [](Bytes& memory) { PlantNatas(memory, NatasWay::disk_entry); },
                     {"Contaminado: NATAS ", "  [ * RETIRADO * ]", "\n"},
                     NatasEntriesRestored(0x9A00)},
        InfectedCase{"NatasThroughADiskEntryAtOffsetFFFD",
                     [](Bytes& memory) {
                         // The entry has to move before Natas is planted. Done afterwards, it
                         // would point vector 13h at these plain bytes, and the planted entry
                         // would no longer be the one the vector leads to.
                         DiskEntryNearSegmentEnd(memory);
                         PlantNatas(memory, NatasWay::disk_entry);
                     },
                     {"Contaminado: NATAS ", "  [ * RETIRADO * ]", "\n"},
                     NatasEntriesRestored(0x9A00)},
        InfectedCase{"NatasThroughTheDiskChainPointer",
                     [](Bytes& memory) { PlantNatas(memory, NatasWay::disk_chain); },
                     {"Contaminado: NATAS ", "  [ * RETIRADO * ]", "\n"},
                     NatasPointersRestored(0x9A00)},
        InfectedCase{"AyrtonSennaAtTheTopOf638KiB", [](Bytes& memory) { PlantAyrtonSenna(memory); },
                     senna_texts, SennaRestored(0x9F80)},
        InfectedCase{
            "AyrtonSennaAfterAMarkWithoutItsCode",
            [](Bytes& memory) {
                // The search starts at the top of base memory, KiB times 64 in paragraphs: 638
                // gives 9F80 and 639 gives 9FC0. The cases below find the virus at 9FC0 from
                // either top, while the clean cases show that 9FC1 is too high.
                PlantAyrtonSenna(memory, 0x9FA0);
                // The mark alone, 200h bytes below the virus, must neither be reported nor end the
                // search. It lies outside the cleared area, so it must also still be there
                // afterwards.
                Put(memory, RealAddress{0x9F80, 0x0008}, std::array<std::uint8_t, 2>{0x03, 0x07});
            },
            senna_texts, SennaRestored(0x9FA0)},
        InfectedCase{"AyrtonSennaAtParagraph9FC0",
                     [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9FC0, 638); }, senna_texts,
                     SennaRestored(0x9FC0)},
        InfectedCase{"AyrtonSennaAtATopOf9FC0",
                     [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9FC0, 639); }, senna_texts,
                     SennaRestored(0x9FC0)},
        InfectedCase{"Freddy", [](Bytes& memory) { PlantFreddy(memory); }, freddy_texts,
                     FreddyRestored(RealAddress{0x8000, 0x1230})},
        InfectedCase{"FreddyAt9000FC00ClearsToTheStartOfItsSegment",
                     [](Bytes& memory) {
                         // The 1025 bytes to clear do not fit between FC00 and the end of the
                         // segment, which leaves room for 1024.
                         PlantFreddy(memory, RealAddress{0x9000, 0xFC00});
                     },
                     freddy_texts,
                     [](Bytes& memory) {
                         // FC00 plus 10C is FD0C. The pointer is copied before the fill below
                         // wipes it.
                         Copy(memory, RealAddress{0x9000, 0xFD0C}, Vector(0x21), 4);
                         // These 400h zeros run from FC00 to FFFF.
                         Fill(memory, RealAddress{0x9000, 0xFC00}, 0x400, 0);
                         // The last of the 1025 zeros wraps to 9000:0000, since the offset is 16
                         // bits wide; it does not go on to A000:0000.
                         Fill(memory, RealAddress{0x9000, 0x0000}, 1, 0);
                     }},
        InfectedCase{"Stoned", [](Bytes& memory) { PlantStoned(memory); }, stoned_texts,
                     BootVirusRestored(RealAddress{0x9F80, 0}, 0x09)},
        InfectedCase{"StonedKeyWordAt9000FFFE",
                     [](Bytes& memory) { PlantStoned(memory, RealAddress{0x9000, 0xFFFE}); },
                     stoned_texts, BootVirusRestored(RealAddress{0x9000, 0xFFFE}, 0x09)},
        InfectedCase{"Michelangelo",
                     [](Bytes& memory) { PlantMichelangelo(memory); },
                     {"\aContaminado: MICHELANGELO  ", " [ * RETIRADO * ]", "\n"},
                     BootVirusRestored(RealAddress{0x9F80, 0}, 0x0A)}),
    [](const ::testing::TestParamInfo<InfectedCase>& info) {
        // GoogleTest builds the test name from this, so each case name must be unique in its table
        // and hold no blanks or punctuation.
        return std::string(info.param.name);
    });

// No texts or disarm are needed here, as each case expects nothing_found and an unchanged image.
struct CleanCase {
    const char* name;
    Change change;  // on a clean 640 KiB machine
};

void PrintTo(const CleanCase& clean, std::ostream* out) {
    *out << clean.name;
}

class MemoryWithNothingToFind : public ::testing::TestWithParam<CleanCase> {};

// Most of the cases are near misses: a virus planted with one detail wrong, or just outside the
// range searched. The image is compared with the one written, so a phase that reported nothing but
// still altered memory would fail.
TEST_P(MemoryWithNothingToFind, NothingFoundAndNothingWritten) {
    TempDir dir;
    Bytes memory = CleanMachineMemory();
    GetParam().change(memory);
    WriteFile(dir / "memory.img", memory);
    const MemoryPhaseRun run = RunMemoryPhase(dir / "memory.img");
    EXPECT_THAT(run.texts, ElementsAreArray(nothing_found));
    EXPECT_EQ(run.beeps, 0);
    EXPECT_EQ(Differences(ReadFile(dir / "memory.img"), memory), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryWithNothingToFind,
    ::testing::Values(
        CleanCase{"CleanMachine", [](Bytes&) {}},
        CleanCase{"Trojecto1561AnswersButItsBytesDiffer",
                  [](Bytes& memory) {
                      // This case and the next one separate the two conditions for Trojecto 1561:
                      // the right answer from the handler and the right bytes in its segment.
                      // Either one alone must not count as a find.
                      PlantTrojecto1561(memory);
                      Put(memory, RealAddress{0x7000, 0x0107}, std::array<std::uint8_t, 1>{0x01});
                  }},
        CleanCase{"Trojecto1561BytesButAnotherAnswer",
                  [](Bytes& memory) {
                      PlantTrojecto1561(memory);
                      // The handler's mov ah, 18h becomes mov ah, 19h.
                      Put(memory, RealAddress{0x7000, 0x0406}, std::array<std::uint8_t, 1>{0x19});
                  }},
        CleanCase{"LendroKellyFirstGroupOnly",
                  [](Bytes& memory) {
                      PlantLendroKelly(memory);
                      // The second group is the five bytes at 02DD to 02E1. Zeroing them leaves
                      // the first group to match by itself, which must not be enough.
                      Fill(memory, RealAddress{0x9FC0, 0x02DD}, 5, 0);
                  }},
        CleanCase{"AyrtonSennaAboveParagraph9FC0",
                  [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9FC1, 638); }},
        // 640 KiB put the top at A000, above 9FC0: no paragraph is examined.
        CleanCase{"AyrtonSennaAtParagraph9FC0WithATopOfA000",
                  [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9FC0, 640); }},
        CleanCase{"StonedAtOffsetFFFFIsNeverAStart",
                  [](Bytes& memory) {
                      // A key word needs two bytes, and at FFFF the second would fall outside the
                      // segment. FFFE is the last offset that can start a match, as the
                      // StonedKeyWordAt9000FFFE case shows.
                      PlantStoned(memory, RealAddress{0x8000, 0xFFFF});
                  }},
        CleanCase{"StonedBelowSegment8000",
                  [](Bytes& memory) {
                      // 7FF0:0000 is linear 7FF00, 256 bytes below segment 8000. With the next
                      // case it marks the bounds of the search: from 8000:0000 up to, but not
                      // including, A000:0000.
                      PlantStoned(memory, RealAddress{0x7FF0, 0x0000});
                  }},
        CleanCase{"StonedAtA000",
                  [](Bytes& memory) {
                      PlantStoned(memory, RealAddress{0xA000, 0x0000});
                  }},
        CleanCase{"FreddyKeyWordWithoutItsCode",
                  [](Bytes& memory) {
                      PlantFreddy(memory);
                      // One byte, at 8000:1289, is zeroed; the key word is left in place, so it
                      // must not suffice without the code after it.
                      Fill(memory, RealAddress{0x8000, 0x1230 + 0x59}, 1, 0);
                  }}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

// The phase deals with one virus per run, so a machine with two needs two runs before a third
// finds nothing. The three calls share one image file and depend on their order: Trojecto 872 is
// met first, and Freddy is still there for the next run.
TEST(MemoryPhase, TwoVirusesAreMetOneRunEach) {
    TempDir dir;
    Bytes memory = CleanMachineMemory();
    PlantTrojecto872(memory);
    PlantFreddy(memory);
    WriteFile(dir / "memory.img", memory);
    EXPECT_THAT(RunMemoryPhase(dir / "memory.img").texts,
                ElementsAre("[ Contaminado: TROJECTO 872 ]", removed, "\n"));
    EXPECT_THAT(RunMemoryPhase(dir / "memory.img").texts, ElementsAreArray(freddy_texts));
    EXPECT_THAT(RunMemoryPhase(dir / "memory.img").texts, ElementsAreArray(nothing_found));
}

// The lone key word lies in segment 8000, ahead of the whole virus at 9000:4000. A phase that gave
// up at the first failed comparison would miss the virus.
TEST(MemoryPhase, KeyWordWithoutFurtherBytesThenAFullMatchLater) {
    TempDir dir;
    Bytes memory = CleanMachineMemory();
    PlantMichelangelo(memory, RealAddress{0x9000, 0x4000});
    PutWord(memory, RealAddress{0x8000, 0x0010}, 0xACE9);
    WriteFile(dir / "memory.img", memory);
    // The stray word is already in this copy, so the disarm must leave it alone.
    Bytes expected = memory;
    // BootVirusRestored returns a function, which is applied at once; with 0Ah it takes the old
    // pointer from 9000:400A.
    BootVirusRestored(RealAddress{0x9000, 0x4000}, 0x0A)(expected);
    EXPECT_THAT(RunMemoryPhase(dir / "memory.img").texts,
                ElementsAre("\aContaminado: MICHELANGELO  ", " [ * RETIRADO * ]", "\n"));
    EXPECT_EQ(Differences(ReadFile(dir / "memory.img"), expected), "");
}

// 1024 KiB times 64 is 10000h paragraphs, which in 16 bits becomes segment 0000. Only the texts
// are compared here, not the image after the disarm.
TEST(MemoryPhase, ABaseMemoryOf1024KiBWrapsTheTopToSegment0) {
    // LendroKelly looked for at segment 0000: its bytes at 0000:0020 and 0000:02DD.
    TempDir dir;
    Bytes memory = CleanMachineMemory(1024);
    // These five bytes overwrite the vector of interrupt 08h and the first byte of that of 09h,
    // because the table of vectors starts at 0000:0000.
    Put(memory, RealAddress{0, 0x0020}, std::array<std::uint8_t, 5>{0xFA, 0xBC, 0x00, 0x7C, 0x33});
    Put(memory, RealAddress{0, 0x02DD}, std::array<std::uint8_t, 5>{0x02, 0x40, 0x98, 0xCA, 0xC2});
    WriteFile(dir / "memory.img", memory);
    EXPECT_THAT(RunMemoryPhase(dir / "memory.img").texts,
                ElementsAre("[ Contaminado LendroKelly ]", removed, "\n"));
}

}  // namespace
}  // namespace velmo::test
