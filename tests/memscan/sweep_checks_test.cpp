// The byte and paragraph sweeps find the same places whether they read the machine's first MiB
// through the view the memory image gives of it or byte by byte through PeekByte and PeekWord,
// the segment's edge included.
#include "memscan/sweep_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "machine/host/memory_image.h"
#include "support/memory_images.h"

namespace velmo::test {
namespace {

using Change = std::function<void(Bytes&)>;

// A memory image read only through its peeks: it gives no view of the first MiB.
class PeeksOnly final : public MemoryServices {
public:
    explicit PeeksOnly(MemoryServices& memory) : memory_(memory) {}
    [[nodiscard]] bool HasMemory() const override { return true; }
    std::uint16_t BaseMemoryKb() override { return memory_.BaseMemoryKb(); }
    std::uint8_t PeekByte(RealAddress address) override { return memory_.PeekByte(address); }
    std::uint16_t PeekWord(RealAddress address) override { return memory_.PeekWord(address); }
    void PokeByte(RealAddress address, std::uint8_t value) override {
        memory_.PokeByte(address, value);
    }
    void PokeWord(RealAddress address, std::uint16_t value) override {
        memory_.PokeWord(address, value);
    }
    DosCallResult DosCallBB() override { return memory_.DosCallBB(); }

private:
    MemoryServices& memory_;
};

// The Michelangelo key word and the bytes the check expects after it.
constexpr std::uint16_t michelangelo_key = 0xACE9;
constexpr std::array<std::uint8_t, 2> michelangelo_first = {0x0E, 0x89};
constexpr std::array<FurtherBytes, 1> michelangelo_further = {
    FurtherBytes{.displacement = 0x00FF, .bytes = michelangelo_first}};

struct SweepCase {
    const char* name;
    Change plant;  // on a clean 640 KiB machine
    std::optional<RealAddress> found;
};

void PrintTo(const SweepCase& case_, std::ostream* out) {
    *out << case_.name;
}

class HighMemorySweepCases : public ::testing::TestWithParam<SweepCase> {};

TEST_P(HighMemorySweepCases, TheViewAndThePeeksFindTheSamePlace) {
    Bytes memory = CleanMachineMemory();
    GetParam().plant(memory);
    auto opened = MemoryImage::FromBytes(memory);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    ASSERT_EQ(opened.value()->FirstMiB().size(), real_mode_bytes);
    PeeksOnly peeks(*opened.value());
    ASSERT_TRUE(peeks.FirstMiB().empty());
    for (MemoryServices* reader : {static_cast<MemoryServices*>(opened.value().get()),
                                   static_cast<MemoryServices*>(&peeks)}) {
        const std::optional<RealAddress> found =
            HighMemorySweep(*reader, michelangelo_key, michelangelo_further);
        ASSERT_EQ(found.has_value(), GetParam().found.has_value());
        if (found) {
            EXPECT_EQ(found->segment, GetParam().found->segment);
            EXPECT_EQ(found->offset, GetParam().found->offset);
        }
    }
}

void KeyAndFirstBytes(Bytes& memory, RealAddress at) {
    PutWord(memory, at, michelangelo_key);
    Put(memory, at.Plus(0x00FF), michelangelo_first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HighMemorySweepCases,
    ::testing::Values(
        SweepCase{"NothingPlanted", [](Bytes& /*memory*/) {}, std::nullopt},
        SweepCase{"FirstOffsetOfSegment8000",
                  [](Bytes& memory) {
                      KeyAndFirstBytes(memory, RealAddress{0x8000, 0x0000});
                  },
                  RealAddress{0x8000, 0x0000}},
        SweepCase{"KeyWordAloneThenAFullMatch",
                  [](Bytes& memory) {
                      PutWord(memory, RealAddress{0x8000, 0x0010}, michelangelo_key);
                      KeyAndFirstBytes(memory, RealAddress{0x9000, 0x4000});
                  },
                  RealAddress{0x9000, 0x4000}},
        SweepCase{"LowByteOnlyEverywhereBefore",
                  [](Bytes& memory) {
                      Fill(memory, RealAddress{0x8000, 0x0000}, 0xFFFF, 0xE9);
                      KeyAndFirstBytes(memory, RealAddress{0x9000, 0x0123});
                  },
                  RealAddress{0x9000, 0x0123}},
        SweepCase{"FurtherBytesWrapToTheSegmentsStart",
                  [](Bytes& memory) {
                      KeyAndFirstBytes(memory, RealAddress{0x9000, 0xFF80});
                  },
                  RealAddress{0x9000, 0xFF80}},
        SweepCase{"KeyWordAtTheLastStart",
                  [](Bytes& memory) {
                      KeyAndFirstBytes(memory, RealAddress{0x9000, 0xFFFE});
                  },
                  RealAddress{0x9000, 0xFFFE}},
        SweepCase{"OffsetFFFFIsNoStart",
                  [](Bytes& memory) {
                      // The key word's high byte would be 9000:0000, in the same segment.
                      Put(memory, RealAddress{0x9000, 0xFFFF}, std::array<std::uint8_t, 1>{0xE9});
                      Put(memory, RealAddress{0x9000, 0x0000}, std::array<std::uint8_t, 1>{0xAC});
                      Put(memory, RealAddress{0x9000, 0x00FE}, michelangelo_first);
                  },
                  std::nullopt},
        SweepCase{"FirstBytesOneOffIsNoMatch",
                  [](Bytes& memory) {
                      PutWord(memory, RealAddress{0x8000, 0x2000}, michelangelo_key);
                      Put(memory, RealAddress{0x8000, 0x2100}, michelangelo_first);
                  },
                  std::nullopt}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

struct ParagraphCase {
    const char* name;
    std::uint16_t first;
    Change plant;  // on a clean 640 KiB machine
    std::optional<std::uint16_t> found;
};

void PrintTo(const ParagraphCase& case_, std::ostream* out) {
    *out << case_.name;
}

class ParagraphSweepCases : public ::testing::TestWithParam<ParagraphCase> {};

TEST_P(ParagraphSweepCases, TheViewAndThePeeksFindTheSameParagraph) {
    Bytes memory = CleanMachineMemory();
    GetParam().plant(memory);
    auto opened = MemoryImage::FromBytes(memory);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    PeeksOnly peeks(*opened.value());
    for (MemoryServices* reader : {static_cast<MemoryServices*>(opened.value().get()),
                                   static_cast<MemoryServices*>(&peeks)}) {
        EXPECT_EQ(ParagraphSweep(*reader, GetParam().first), GetParam().found);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParagraphSweepCases,
    ::testing::Values(
        ParagraphCase{"AtTheTopOf638KiB", 0x9F80,
                      [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9F80, 638); }, 0x9F80},
        ParagraphCase{"AtTheLastParagraph", 0x9F00,
                      [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9FC0, 639); }, 0x9FC0},
        ParagraphCase{"BelowTheFirstParagraphLooked", 0x9F81,
                      [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9F80, 638); }, std::nullopt},
        ParagraphCase{"AboveTheLastParagraph", 0xA000,
                      [](Bytes& memory) { PlantAyrtonSenna(memory, 0x9F80, 638); }, std::nullopt},
        ParagraphCase{"FromSegment0", 0x0000,
                      [](Bytes& memory) { PlantAyrtonSenna(memory, 0x1234, 638); }, 0x1234}),
    [](const ::testing::TestParamInfo<ParagraphCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace velmo::test
