#include "machine/host/host_machine.h"

namespace velmo {

HostProgram::HostProgram(std::vector<HostParameter> parameters)
    : parameters_(std::move(parameters)) {}

int HostProgram::ParameterCount() const {
    return static_cast<int>(parameters_.size());
}

// Parameters count from 1: index 1 reads element 0. Index 0 or one past the last gives an empty
// text.
std::string HostProgram::ParameterText(int index) const {
    if (index < 1 || index > ParameterCount()) {
        return {};
    }
    return parameters_[static_cast<std::size_t>(index - 1)].typed;
}

std::string HostProgram::ParameterDrive(int index) const {
    if (index < 1 || index > ParameterCount()) {
        return {};
    }
    return parameters_[static_cast<std::size_t>(index - 1)].drive;
}

// Leaves by exception, so the destructors on the way to the entry run. A handler in between that
// catches everything would stop the exit.
void HostProgram::ExitProgram(int code) {
    throw ProgramExit{code};
}

// A second image on the same number replaces the first.
void HostDisks::Attach(std::uint8_t drive, std::shared_ptr<ImageDrive> image) {
    drives_[drive] = std::move(image);
}

// Nothing to reset: each read or write carries its full address.
void HostDisks::DiskReset(std::uint8_t /*drive*/) {}

bool HostDisks::ReadSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                            std::uint8_t sector, std::uint8_t count,
                            std::span<std::uint8_t, sector_size_bytes> buffer) {
    const auto found = drives_.find(drive);
    // One sector per call: the buffer holds no more.
    if (found == drives_.end() || count != 1) {
        return false;
    }
    return found->second->ReadSector(cylinder, head, sector, buffer);
}

bool HostDisks::WriteSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                             std::uint8_t sector, std::uint8_t count,
                             std::span<const std::uint8_t, sector_size_bytes> buffer) {
    const auto found = drives_.find(drive);
    if (found == drives_.end() || count != 1) {
        return false;
    }
    return found->second->WriteSector(cylinder, head, sector, buffer);
}

bool HostDisks::CommitChanges() {
    // A commit that fails has rolled its repair back and said so.
    bool committed = true;
    for (auto& [number, drive] : drives_) {
        committed = drive->store().Commit().ok() && committed;
    }
    return committed;
}

}  // namespace velmo
