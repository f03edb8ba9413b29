// DOS function BBh answered by the machine's own int 21h chain, run in the CPU emulator on a
// private copy of the memory.
#include "machine/host/dos_call_emulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "machine/host/memory_image.h"
#include "support/fixtures.h"
#include "support/memory_images.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

constexpr RealAddress handler{0x2000, 0x0100};

// A clean machine whose vector 21h leads to `code` at 2000:0100.
Bytes MachineWithHandler(std::span<const std::uint8_t> code) {
    Bytes memory = CleanMachineMemory();
    Put(memory, handler, code);
    PutFarPointer(memory, Vector(0x21), handler);
    return memory;
}

DosCallResult CallOn(const Bytes& memory) {
    TempDir dir;
    WriteFile(dir / "memory.img", memory);
    auto opened = MemoryImage::Open((dir / "memory.img").string(), false);
    const DosCallResult answer = opened.value()->DosCallBB();
    opened.value().reset();
    // The call runs on a copy: the machine's memory is as it was.
    EXPECT_THAT(ReadFile(dir / "memory.img"), SameBytes(memory));
    return answer;
}

TEST(DosCallBB, TheResidentHandlersAnswerComesBackThroughTheChain) {
    Bytes memory = CleanMachineMemory();
    PlantTrojecto1561(memory, 0x6D00);
    const DosCallResult answer = CallOn(memory);
    EXPECT_EQ(answer.ah, 0x18);
    EXPECT_EQ(answer.bx, 0x6D00);
}

TEST(DosCallBB, ACleanDosChainAnswersWithoutTheResidentMark) {
    // The DOS-like handler leaves AH as it came (BBh) and clears AL, after its int 2Ah.
    const DosCallResult answer = CallOn(CleanMachineMemory());
    EXPECT_EQ(answer.ah, 0xBB);
    EXPECT_EQ(answer.bx, 0);
}

TEST(DosCallBB, InterruptsInsideGoThroughTheCopysVectorTable) {
    // int 60h; iret -- and vector 60h leads to: mov ah, 42h; mov bx, 1234h; iret
    Bytes memory = MachineWithHandler(std::array<std::uint8_t, 3>{0xCD, 0x60, 0xCF});
    const RealAddress inner{0x3000, 0x0010};
    Put(memory, inner, std::array<std::uint8_t, 6>{0xB4, 0x42, 0xBB, 0x34, 0x12, 0xCF});
    PutFarPointer(memory, Vector(0x60), inner);
    const DosCallResult answer = CallOn(memory);
    EXPECT_EQ(answer.ah, 0x42);
    EXPECT_EQ(answer.bx, 0x1234);
}

TEST(DosCallBB, PortReadsGiveFF) {
    // in al, 60h; mov bl, al; in ax, 40h; mov bh, ah; mov ah, 33h; iret
    const DosCallResult answer = CallOn(MachineWithHandler(std::array<std::uint8_t, 11>{
        0xE4, 0x60, 0x88, 0xC3, 0xE5, 0x40, 0x88, 0xE7, 0xB4, 0x33, 0xCF}));
    EXPECT_EQ(answer.ah, 0x33);
    EXPECT_EQ(answer.bx, 0xFFFF);
}

TEST(DosCallBB, AFarReturnThatKeepsTheFlagsAnswersToo) {
    // mov ah, 44h; mov bx, 5678h; retf 2
    const DosCallResult answer = CallOn(MachineWithHandler(
        std::array<std::uint8_t, 8>{0xB4, 0x44, 0xBB, 0x78, 0x56, 0xCA, 0x02, 0x00}));
    EXPECT_EQ(answer.ah, 0x44);
    EXPECT_EQ(answer.bx, 0x5678);
}

TEST(DosCallBB, AddressesAbove1MiBWrapInAnImageOf1MiB) {
    // Vector 21h leads to FFFF:0100, linear 1000F0: with the A20 line off that is 0000:00F0.
    Bytes memory = CleanMachineMemory();
    PutFarPointer(memory, Vector(0x21), RealAddress{0xFFFF, 0x0100});
    Put(memory, RealAddress{0, 0x00F0}, std::array<std::uint8_t, 3>{0xB4, 0x55, 0xCF});
    EXPECT_EQ(CallOn(memory).ah, 0x55);
    // An image holding the 64 KiB above 1 MiB has its own bytes there.
    memory.resize(machine_memory_bytes + 0x10000, 0);
    const std::array<std::uint8_t, 3> code = {0xB4, 0x66, 0xCF};
    std::copy(code.begin(), code.end(), memory.begin() + 0x1000F0);
    EXPECT_EQ(CallOn(memory).ah, 0x66);
}

// Calls on one image share its engine: each finds the memory as the image holds it now, and
// the CPU as the first call found it, whatever the calls before did to their copies.
struct RepeatedCase {
    const char* name;
    std::vector<std::uint8_t> code;  // the handler at 2000:0100
    // Between the two calls, on the image.
    std::function<void(MemoryImage&)> between;
    std::uint8_t first_ah;
    std::uint8_t second_ah;
};

void PrintTo(const RepeatedCase& case_, std::ostream* out) {
    *out << case_.name;
}

class RepeatedCalls : public ::testing::TestWithParam<RepeatedCase> {};

TEST_P(RepeatedCalls, EachCallStartsFromTheImageAndTheFirstCpuState) {
    const Bytes memory = MachineWithHandler(GetParam().code);
    auto opened = MemoryImage::FromBytes(memory);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(opened.value()->DosCallBB().ah, GetParam().first_ah);
    GetParam().between(*opened.value());
    EXPECT_EQ(opened.value()->DosCallBB().ah, GetParam().second_ah);
    // And once more, with nothing changed in between.
    EXPECT_EQ(opened.value()->DosCallBB().ah, GetParam().second_ah);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepeatedCalls,
    ::testing::Values(
        // mov ah, 11h; iret -- and the image's handler then answers 22h.
        RepeatedCase{"TheHandlerChangedInTheImage",
                     {0xB4, 0x11, 0xCF},
                     [](MemoryImage& image) { image.PokeByte(handler.Plus(1), 0x22); },
                     0x11,
                     0x22},
        // mov ah, 11h; mov byte [cs:0101h], 22h; iret: the call changes its own copy only.
        RepeatedCase{"TheHandlerChangedItselfInItsCopy",
                     {0xB4, 0x11, 0x2E, 0xC6, 0x06, 0x01, 0x01, 0x22, 0xCF},
                     [](MemoryImage& /*image*/) {},
                     0x11,
                     0x11},
        // mov ah, 40h; add ah, ch; mov ch, 7; iret: CH is 0 on entry to every call.
        RepeatedCase{"TheHandlerLeftARegisterChanged",
                     {0xB4, 0x40, 0x02, 0xE5, 0xB5, 0x07, 0xCF},
                     [](MemoryImage& /*image*/) {},
                     0x40,
                     0x40},
        // mov ah, 40h; iret -- then vector 21h leads to a new handler in another page.
        RepeatedCase{"TheVectorMovedToANewHandler",
                     {0xB4, 0x40, 0xCF},
                     [](MemoryImage& image) {
                         // mov ah, 5Ah; iret at 2000:0200, and vector 21h there.
                         image.PokeByte(RealAddress{0x2000, 0x0200}, 0xB4);
                         image.PokeByte(RealAddress{0x2000, 0x0201}, 0x5A);
                         image.PokeByte(RealAddress{0x2000, 0x0202}, 0xCF);
                         image.PokeWord(Vector(0x21), 0x0200);
                     },
                     0x40,
                     0x5A}),
    [](const ::testing::TestParamInfo<RepeatedCase>& info) {
        return std::string(info.param.name);
    });

// With the A20 line off the handler at FFFF:0100 is 0000:00F0: a change there reaches the code
// run above 1 MiB.
TEST(DosCallBB, AChangeBelow64KiBReachesItsWrappedPlaceAbove1MiB) {
    Bytes memory = CleanMachineMemory();
    PutFarPointer(memory, Vector(0x21), RealAddress{0xFFFF, 0x0100});
    Put(memory, RealAddress{0, 0x00F0}, std::array<std::uint8_t, 3>{0xB4, 0x55, 0xCF});
    auto opened = MemoryImage::FromBytes(memory);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(opened.value()->DosCallBB().ah, 0x55);
    opened.value()->PokeByte(RealAddress{0, 0x00F1}, 0x56);
    EXPECT_EQ(opened.value()->DosCallBB().ah, 0x56);
}

struct NoAnswer {
    const char* name;
    std::function<void(Bytes&)> change;  // of a clean machine
};

void PrintTo(const NoAnswer& case_, std::ostream* out) {
    *out << case_.name;
}

class HandlerThatNeverReturns : public ::testing::TestWithParam<NoAnswer> {};

TEST_P(HandlerThatNeverReturns, AnswersZeroWithinTheBound) {
    Bytes memory = CleanMachineMemory();
    GetParam().change(memory);
    const DosCallResult answer = CallOn(memory);
    EXPECT_EQ(answer.ah, 0);
    EXPECT_EQ(answer.bx, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerThatNeverReturns,
    ::testing::Values(
        NoAnswer{"AllZeros", [](Bytes& memory) { std::fill(memory.begin(), memory.end(), 0); }},
        NoAnswer{"EndlessLoop",
                 [](Bytes& memory) {
                     Put(memory, handler, std::array<std::uint8_t, 2>{0xEB, 0xFE});  // jmp $
                     PutFarPointer(memory, Vector(0x21), handler);
                 }},
        NoAnswer{"EndlessRecursion",
                 [](Bytes& memory) {
                     Put(memory, handler, std::array<std::uint8_t, 2>{0xCD, 0x21});  // int 21h
                     PutFarPointer(memory, Vector(0x21), handler);
                 }},
        NoAnswer{"Halt",
                 [](Bytes& memory) {
                     Put(memory, handler, std::array<std::uint8_t, 1>{0xF4});
                     PutFarPointer(memory, Vector(0x21), handler);
                 }},
        NoAnswer{"InvalidInstruction",
                 [](Bytes& memory) {
                     Put(memory, handler, std::array<std::uint8_t, 2>{0x0F, 0x0B});  // ud2
                     PutFarPointer(memory, Vector(0x21), handler);
                 }},
        NoAnswer{"VectorIntoAbsentMemory",
                 [](Bytes& memory) {
                     // All ones: FFFF:FFFF, where an image of 1 MiB holds FF bytes (0xFF is no
                     // complete instruction there, nor anywhere it leads).
                     PutFarPointer(memory, Vector(0x21), RealAddress{0xFFFF, 0xFFFF});
                 }}),
    [](const ::testing::TestParamInfo<NoAnswer>& info) { return std::string(info.param.name); });

// The smallest image: the vector table and the BIOS data area, all ones as the bus reads where
// nothing is, and nothing after them.
TEST(DosCallBB, AnImageOfNothingButAbsentMemoryAnswersZero) {
    TempDir dir;
    WriteFile(dir / "blank.img", Bytes(0x500, 0xFF));
    auto opened = MemoryImage::Open((dir / "blank.img").string(), false);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    const DosCallResult answer = opened.value()->DosCallBB();
    EXPECT_EQ(answer.ah, 0);
    EXPECT_EQ(answer.bx, 0);
}

}  // namespace
}  // namespace velmo::test
