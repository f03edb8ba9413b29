#include "filescan/guarded_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dos_double.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/memory_dos.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;

class GuardedIo : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = faulty.OpenFile("E:\\TEN.COM", OpenMode::read_write);
        ASSERT_TRUE(opened.ok());
        file = opened.value();
    }

    [[nodiscard]] Bytes Ten() const { return drive.BytesOf("TEN.COM").value_or(Bytes{}); }

    MemoryDos drive{{DosFile("TEN.COM", "0123456789")}};
    DosDouble faulty{drive};
    FakeMachine fake{faulty};
    FileHandle file = 0;
};

TEST_F(GuardedIo, ShortReadIsNoErrorAndLeavesTheRestOfTheBuffer) {
    std::array<std::uint8_t, 16> buffer{};
    // The fill value occurs nowhere in the file, so a byte still holding 0xEE was not written by
    // the read.
    buffer.fill(0xEE);
    EXPECT_EQ(GuardedRead(fake.machine, file, buffer), 10);
    EXPECT_EQ(buffer[9], '9');
    EXPECT_EQ(buffer[10], 0xEE);
    EXPECT_EQ(buffer[15], 0xEE);
    // The first read consumed all ten bytes, so this one starts at the end and gets 0, which is a
    // normal result and prints nothing.
    EXPECT_EQ(GuardedRead(fake.machine, file, buffer), 0);
    EXPECT_TRUE(fake.console.texts.empty());
}

TEST_F(GuardedIo, TruncationAtTheEndRemovesNothing) {
    ASSERT_TRUE(faulty.SeekFile(file, 10).ok());
    GuardedTruncate(fake.machine, file);
    ASSERT_TRUE(faulty.CloseFile(file).ok());
    EXPECT_EQ(Ten().size(), 10U);
}

TEST_F(GuardedIo, TruncationCutsAtThePosition) {
    ASSERT_TRUE(faulty.SeekFile(file, 4).ok());
    GuardedTruncate(fake.machine, file);
    ASSERT_TRUE(faulty.CloseFile(file).ok());
    EXPECT_THAT(Ten(), SameBytes(Bytes({'0', '1', '2', '3'})));
}

TEST_F(GuardedIo, FullDiskGivesAShortWriteAndNoReport) {
    faulty.disk_room_bytes = 3;
    const std::array<std::uint8_t, 8> bytes = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    ASSERT_TRUE(faulty.SeekFile(file, 10).ok());
    // The returned count is the only sign of the full disk, so a caller that cares must compare it
    // with the size it asked for.
    EXPECT_EQ(GuardedWrite(fake.machine, file, bytes), 3);
    EXPECT_TRUE(fake.console.texts.empty());
}

TEST_F(GuardedIo, EveryGuardedFailureEndsWithTheSameReportAndExitCode1) {
    struct Fault {
        const char* name;
        bool DosDouble::*flag;
        std::function<void(Machine&, FileHandle)> operation;
    };
    const std::array<std::uint8_t, 4> bytes = {1, 2, 3, 4};
    std::array<std::uint8_t, 4> buffer{};
    for (const Fault& fault : {Fault{"read", &DosDouble::fail_reads,
                                     [&](Machine&m, FileHandle f) { GuardedRead(m, f, buffer); }},
                               Fault{"write", &DosDouble::fail_writes,
                                     [&](Machine&m, FileHandle f) { GuardedWrite(m, f, bytes); }},
                               Fault{"truncate", &DosDouble::fail_truncates,
                                     [&](Machine&m, FileHandle f) { GuardedTruncate(m, f); }}}) {
        FakeMachine machine(faulty);
        faulty.*fault.flag = true;
        // The report starts with two line ends even at the start of a line.
        EXPECT_EQ(ExitCodeOf([&] { fault.operation(machine.machine, file); }), 1) << fault.name;
        faulty.*fault.flag = false;
        EXPECT_THAT(
            machine.console.texts,
            ElementsAre("\n", "\n", "\a\a>>> ERRO FATAL: LENDO/GRAVANDO DISCO ! ", "\n",
                        "CAUSA PROVAVEL: ", "\n", "  - Write Protect (Etiqueta contra Gravacao. )",
                        "\n", "  - Unidade de gravacao no arquivo danificada. ", "\n",
                        "COMO RESOLVER: ", "\n",
                        "  - Retire a Etiqueta contra Gravacao (WriteProtect)", "\n",
                        "  - Corrija o setor do disco ou apague o arquivo ou ", "\n", "\n",
                        "Persistindo o erro Ligue par HOT-LINE de seu revendedor.", "\n"))
            << fault.name;
    }
}

TEST_F(GuardedIo, AFailedOperationIsTriedOnceAndNothingFollowsIt) {
    for (bool DosDouble::*flag : {&DosDouble::fail_reads, &DosDouble::fail_writes}) {
        FakeMachine machine(faulty);
        faulty.*flag = true;
        faulty.StartRecording();
        std::array<std::uint8_t, 4> buffer{};
        const bool reading = flag == &DosDouble::fail_reads;
        EXPECT_EQ(ExitCodeOf([&] {
                      if (reading) {
                          GuardedRead(machine.machine, file, buffer);
                      } else {
                          GuardedWrite(machine.machine, file, buffer);
                      }
                  }),
                  1);
        faulty.*flag = false;
        EXPECT_THAT(faulty.calls(), ElementsAre((reading ? "ReadBlock " : "WriteBlock ") +
                                                std::to_string(file) + " 4"));
    }
}

TEST_F(GuardedIo, WriteToAFileOpenedForReadingOnlyIsFatal) {
    auto opened = faulty.OpenFile("E:\\TEN.COM", OpenMode::read_only);
    ASSERT_TRUE(opened.ok());
    const std::array<std::uint8_t, 1> byte = {'X'};
    EXPECT_EQ(ExitCodeOf([&] { GuardedWrite(fake.machine, opened.value(), byte); }), 1);
    EXPECT_EQ(Ten().front(), '0');
}

}  // namespace
}  // namespace velmo::test
