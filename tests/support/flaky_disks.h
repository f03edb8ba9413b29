// A test double of the BIOS disk services: it passes every call on to real disks, but fails
// the reads or writes of chosen sectors a chosen number of times, and records every call, so
// that a test can say "sector 1 was read six times" or "this check never wrote".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine/services.h"

namespace velmo::test {

struct SectorAddress {
    std::uint8_t drive = 0;
    std::uint16_t cylinder = 0;
    std::uint8_t head = 0;
    std::uint8_t sector = 1;
    bool operator==(const SectorAddress&) const = default;
};

struct DiskCall {
    enum class Kind : std::uint8_t { reset, read, write };
    Kind kind = Kind::reset;
    SectorAddress address;  // only the drive for a reset
    bool succeeded = true;
    bool operator==(const DiskCall&) const = default;
};

class FlakyDisks final : public DiskServices {
public:
    explicit FlakyDisks(DiskServices& disks) : disks_(disks) {}

    // The next reads (or writes) of the sector go as the script says, one letter a call: 'x'
    // fails it (carry set, the disk is not reached), 'o' passes it on. Past the end of the
    // script every call is passed on; "*" alone fails every call.
    void ScriptReads(const SectorAddress& address, std::string script) {
        faults_.push_back({address, false, std::move(script)});
    }
    void ScriptWrites(const SectorAddress& address, std::string script) {
        faults_.push_back({address, true, std::move(script)});
    }
    void FailReads(const SectorAddress& address, int times) {
        ScriptReads(address, times < 0 ? "*" : std::string(static_cast<std::size_t>(times), 'x'));
    }
    void FailWrites(const SectorAddress& address, int times) {
        ScriptWrites(address, times < 0 ? "*" : std::string(static_cast<std::size_t>(times), 'x'));
    }

    bool CommitChanges() override { return disks_.CommitChanges(); }
    void DiskReset(std::uint8_t drive) override {
        disks_.DiskReset(drive);
        calls.push_back({DiskCall::Kind::reset, {drive, 0, 0, 0}, true});
    }
    bool ReadSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                     std::uint8_t sector, std::uint8_t count,
                     std::span<std::uint8_t, sector_size_bytes> buffer) override {
        const SectorAddress address{drive, cylinder, head, sector};
        const bool succeeded = !TakeFault(address, false) &&
                               disks_.ReadSectors(drive, head, cylinder, sector, count, buffer);
        calls.push_back({DiskCall::Kind::read, address, succeeded});
        return succeeded;
    }
    bool WriteSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                      std::uint8_t sector, std::uint8_t count,
                      std::span<const std::uint8_t, sector_size_bytes> buffer) override {
        const SectorAddress address{drive, cylinder, head, sector};
        const bool succeeded = !TakeFault(address, true) &&
                               disks_.WriteSectors(drive, head, cylinder, sector, count, buffer);
        calls.push_back({DiskCall::Kind::write, address, succeeded});
        return succeeded;
    }

    // The calls of one kind on one sector, in order.
    [[nodiscard]] std::vector<DiskCall> CallsOn(DiskCall::Kind kind,
                                                const SectorAddress& address) const {
        std::vector<DiskCall> found;
        for (const DiskCall& call : calls) {
            if (call.kind == kind && call.address == address) {
                found.push_back(call);
            }
        }
        return found;
    }
    [[nodiscard]] int Count(DiskCall::Kind kind) const {
        int count = 0;
        for (const DiskCall& call : calls) {
            count += call.kind == kind ? 1 : 0;
        }
        return count;
    }

    std::vector<DiskCall> calls;

private:
    struct Fault {
        SectorAddress address;
        bool write = false;
        std::string script;
        std::size_t next = 0;
    };
    // True when this call is to fail.
    bool TakeFault(const SectorAddress& address, bool write) {
        for (Fault& fault : faults_) {
            if (fault.address != address || fault.write != write) {
                continue;
            }
            if (fault.script == "*") {
                return true;
            }
            if (fault.next < fault.script.size()) {
                return fault.script[fault.next++] == 'x';
            }
        }
        return false;
    }

    DiskServices& disks_;
    std::vector<Fault> faults_;
};

}  // namespace velmo::test
