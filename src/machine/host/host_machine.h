// The machine services of a Linux host: the drives attached on the command line, the
// terminal, and the program's own parameters and exit.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <map>

#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "machine/host/terminal.h"
#include "machine/services.h"

namespace velmo {

// Thrown by ExitProgram and caught at the program's entry, so that the terminal is put back
// and the console log finished on the way out.
struct ProgramExit {
    int code = 0;
};

struct HostParameter {
    std::string typed;  // code page 437
    std::string drive;
};

class HostProgram final : public ProgramServices {
public:
    explicit HostProgram(std::vector<HostParameter> parameters);
    [[nodiscard]] int ParameterCount() const override;
    [[nodiscard]] std::string ParameterText(int index) const override;
    [[nodiscard]] std::string ParameterDrive(int index) const override;
    [[noreturn]] void ExitProgram(int code) override;

private:
    std::vector<HostParameter> parameters_;
};

// BIOS disks: the attached images by their BIOS drive numbers (A 0x00, B 0x01, C 0x80,
// D 0x81). Every other drive number fails every read and write, as a missing drive does.
class HostDisks final : public DiskServices {
public:
    void Attach(std::uint8_t drive, std::shared_ptr<ImageDrive> image);

    void DiskReset(std::uint8_t drive) override;
    bool ReadSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                     std::uint8_t sector, std::uint8_t count,
                     std::span<std::uint8_t, sector_size_bytes> buffer) override;
    bool WriteSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                      std::uint8_t sector, std::uint8_t count,
                      std::span<const std::uint8_t, sector_size_bytes> buffer) override;
    // Commits the transaction of every attached image.
    bool CommitChanges() override;

private:
    std::map<std::uint8_t, std::shared_ptr<ImageDrive>> drives_;
};

// No machine memory: reads give 0xFF, as from an empty bus, and writes go nowhere.
class NoMemory final : public MemoryServices {
public:
    [[nodiscard]] bool HasMemory() const override { return false; }
    std::uint16_t BaseMemoryKb() override { return 0; }
    std::uint8_t PeekByte(RealAddress /*address*/) override { return 0xFF; }
    std::uint16_t PeekWord(RealAddress /*address*/) override { return 0xFFFF; }
    void PokeByte(RealAddress /*address*/, std::uint8_t /*value*/) override {}
    void PokeWord(RealAddress /*address*/, std::uint16_t /*value*/) override {}
    DosCallResult DosCallBB() override { return {}; }
};

}  // namespace velmo
