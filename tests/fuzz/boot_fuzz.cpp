// libFuzzer target: every boot check, one by one and then as the boot-record phase runs them,
// over a disk made of the input: a flags byte, sector 1 (cylinder 0, head 0, sector 1), then
// any number of sectors given by address (cylinder low byte, cylinder high bits, head, sector,
// 512 bytes). A sector not given reads as zero bytes. The flags pick a floppy or a hard disk
// and make reads of sector 1, reads of other sectors, or writes fail.
//
// Asserted: a check reads and writes the scanned drive only, one sector at a time; it writes
// only when it reports a find, and then sector 1 only, or (Ayrton Senna on a hard disk) the
// first partition's boot sector at cylinder 0, head 1, sector 1; the program ends only on a
// failed repair (exit code 0) or with the fatal disk report (exit code 1). Out-of-bounds
// accesses and hangs are findings.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "bootscan/ayrton_senna.h"
#include "bootscan/joshi.h"
#include "bootscan/lendro_kelly.h"
#include "bootscan/natas_boot.h"
#include "bootscan/scan_boot_record.h"
#include "bootscan/stoned_michelangelo.h"
#include "machine/host/host_dos.h"
#include "support/fake_machine.h"

namespace velmo::test {
namespace {

constexpr std::uint8_t flag_hard_disk = 0x01;
constexpr std::uint8_t flag_boot_read_fails = 0x02;
constexpr std::uint8_t flag_other_reads_fail = 0x04;
constexpr std::uint8_t flag_writes_fail = 0x08;
constexpr std::size_t record_header_bytes = 4;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "boot_fuzz: %s\n", what);
        std::abort();
    }
}

using Address = std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>;  // cylinder, head, sector

constexpr Address boot_address{0, 0, 1};
constexpr Address partition_address{0, 1, 1};

class FuzzedDisk final : public DiskServices {
public:
    FuzzedDisk(std::uint8_t drive, std::uint8_t flags) : drive_(drive), flags_(flags) {}

    void Put(const Address& address, std::span<const std::uint8_t> bytes) {
        SectorBuffer& sector = sectors_[address];
        sector.fill(0);
        std::memcpy(sector.data(), bytes.data(), std::min(bytes.size(), sector.size()));
    }

    void DiskReset(std::uint8_t drive) override {
        Require(drive == drive_, "a reset of another drive");
    }
    bool ReadSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                     std::uint8_t sector, std::uint8_t count,
                     std::span<std::uint8_t, sector_size_bytes> buffer) override {
        Require(drive == drive_, "a read of another drive");
        Require(count == 1, "a read of more than one sector");
        const Address address{cylinder, head, sector};
        const bool fails = address == boot_address ? (flags_ & flag_boot_read_fails) != 0
                                                   : (flags_ & flag_other_reads_fail) != 0;
        if (fails) {
            return false;
        }
        const auto found = sectors_.find(address);
        if (found == sectors_.end()) {
            std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        } else {
            std::copy(found->second.begin(), found->second.end(), buffer.begin());
        }
        return true;
    }
    bool WriteSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                      std::uint8_t sector, std::uint8_t count,
                      std::span<const std::uint8_t, sector_size_bytes> buffer) override {
        Require(drive == drive_, "a write to another drive");
        Require(count == 1, "a write of more than one sector");
        const Address address{cylinder, head, sector};
        written.push_back(address);
        if ((flags_ & flag_writes_fail) != 0) {
            return false;
        }
        std::copy(buffer.begin(), buffer.end(), sectors_[address].begin());
        return true;
    }

    std::vector<Address> written;

private:
    std::uint8_t drive_;
    std::uint8_t flags_;
    std::map<Address, SectorBuffer> sectors_;
};

struct Run {
    FuzzedDisk disk;
    NoMemory memory;
    HostDos dos{nullptr};
    FakeConsole console;
    FakeKeyboard keyboard;
    FakeSpeaker speaker;
    FakeProgram program;
    Machine machine{disk, memory, dos, console, keyboard, speaker, program};

    Run(std::uint8_t drive, std::uint8_t flags, std::span<const std::uint8_t> input)
        : disk(drive, flags) {
        disk.Put(boot_address, input.subspan(0, std::min(input.size(), sector_size_bytes)));
        std::size_t at = std::min(input.size(), sector_size_bytes);
        while (at + record_header_bytes <= input.size()) {
            const std::span<const std::uint8_t> head = input.subspan(at, record_header_bytes);
            const Address address{static_cast<std::uint16_t>(head[0] | ((head[1] & 0x03) << 8)),
                                  head[2], head[3]};
            at += record_header_bytes;
            const std::size_t length = std::min(input.size() - at, sector_size_bytes);
            disk.Put(address, input.subspan(at, length));
            at += length;
        }
    }
};

// Runs the code; the program may end only on a failed repair (exit code 0, the sector left as
// it is) or with the fatal disk report (exit code 1).
// True when it ended the program.
bool RunEndingOnlyOnAFailure(Run& run, const std::function<void()>& code) {
    const int exit_code = ExitCodeOf(code);
    if (exit_code == 1) {
        Require(run.console.Log().find("ERRO FATAL") != std::string::npos,
                "the program ended with 1 without the fatal disk report");
    } else {
        Require(exit_code == -1 || exit_code == 0, "the program ended with a code other than 0, 1");
    }
    return exit_code != -1;
}

void RequireNamedWrites(const std::vector<Address>& written, bool senna_on_hard_disk) {
    for (const Address& address : written) {
        Require(address == boot_address || (senna_on_hard_disk && address == partition_address),
                "a write to a sector the check does not name");
    }
}

void Exercise(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const std::uint8_t flags = data[0];
    const std::uint8_t drive = (flags & flag_hard_disk) != 0 ? first_hard_disk : 0;
    const std::span<const std::uint8_t> input = data.subspan(1);

    struct NamedCheck {
        BootCheck check;
        bool writes_partition;
    };
    const std::array<NamedCheck, 6> checks = {{
        {BootCheckNatas, false},
        {BootCheckLendroKelly, false},
        {BootCheckJoshi, false},
        {BootCheckAyrtonSenna, true},
        {BootCheckStoned, false},
        {BootCheckMichelangelo, false},
    }};
    for (const NamedCheck& named : checks) {
        Run run(drive, flags, input);
        bool ended = false;
        const bool exited =
            RunEndingOnlyOnAFailure(run, [&] { ended = named.check(run.machine, drive); });
        // A check that returned without ending the phase wrote nothing.
        Require(exited || ended || run.disk.written.empty(),
                "a check that found nothing wrote to the disk");
        RequireNamedWrites(run.disk.written, named.writes_partition && drive >= first_hard_disk);
    }

    Run run(drive, flags, input);
    (void)RunEndingOnlyOnAFailure(run, [&] { ScanBootRecord(run.machine, drive); });
    RequireNamedWrites(run.disk.written, drive >= first_hard_disk);
}

}  // namespace
}  // namespace velmo::test

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::test::Exercise(std::span<const std::uint8_t>(data, size));
    return 0;
}
