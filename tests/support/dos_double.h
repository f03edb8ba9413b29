// The one wrapper of the DOS file services in the tests: it passes every call to another
// DosServices (a MemoryDos, or a HostDos over a test's folder or image), fails or shortens the
// calls a test names, and in its recording mode keeps a line for every call it was given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/services.h"

namespace velmo::test {

class DosDouble final : public DosServices {
public:
    explicit DosDouble(DosServices& real) : real_(real) {}

    Result<std::uint16_t> GetFileAttr(std::string_view name) override {
        Record("GetFileAttr " + std::string(name));
        return real_.GetFileAttr(name);
    }
    Status SetFileAttr(std::string_view name, std::uint16_t attribute) override {
        Record("SetFileAttr " + std::string(name) + " " + std::to_string(attribute));
        return real_.SetFileAttr(name, attribute);
    }
    Status SearchFirst(std::string_view pattern, std::uint8_t mask, SearchRecord& record) override {
        Record("SearchFirst " + std::string(pattern) + " " + std::to_string(mask));
        return real_.SearchFirst(pattern, mask, record);
    }
    Status SearchNext(SearchRecord& record) override {
        Record("SearchNext");
        return real_.SearchNext(record);
    }
    Result<FileHandle> OpenFile(std::string_view name, OpenMode mode) override {
        Record("OpenFile " + std::string(name) + " " + std::to_string(static_cast<unsigned>(mode)));
        return real_.OpenFile(name, mode);
    }
    Status CloseFile(FileHandle file) override {
        Record("CloseFile " + std::to_string(file));
        return real_.CloseFile(file);
    }
    Status SeekFile(FileHandle file, std::uint32_t position) override {
        Record("SeekFile " + std::to_string(file) + " " + std::to_string(position));
        return real_.SeekFile(file, position);
    }
    Result<std::uint32_t> FileLength(FileHandle file) override {
        Record("FileLength " + std::to_string(file));
        return real_.FileLength(file);
    }
    Result<std::uint16_t> ReadBlock(FileHandle file, std::span<std::uint8_t> buffer) override {
        Record("ReadBlock " + std::to_string(file) + " " + std::to_string(buffer.size()));
        if (fail_reads) {
            return Status::Failure(dos_general_failure);
        }
        return real_.ReadBlock(file, buffer);
    }
    Result<std::uint16_t> WriteBlock(FileHandle file,
                                     std::span<const std::uint8_t> buffer) override {
        Record("WriteBlock " + std::to_string(file) + " " + std::to_string(buffer.size()));
        if (fail_writes) {
            return Status::Failure(dos_general_failure);
        }
        if (disk_room_bytes < buffer.size()) {
            buffer = buffer.first(disk_room_bytes);
        }
        return real_.WriteBlock(file, buffer);
    }
    Status TruncateFile(FileHandle file) override {
        Record("TruncateFile " + std::to_string(file));
        if (fail_truncates) {
            return Status::Failure(dos_general_failure);
        }
        return real_.TruncateFile(file);
    }
    Result<std::string> GetWorkingDirectory() override {
        Record("GetWorkingDirectory");
        return real_.GetWorkingDirectory();
    }
    Status ChangeDirectory(std::string_view path) override {
        Record("ChangeDirectory " + std::string(path));
        return real_.ChangeDirectory(path);
    }

    // The faults: every read, write or cut fails with a general failure, and a write moves no
    // more than the room left on the disk.
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_truncates = false;
    std::size_t disk_room_bytes = 1 << 20;

    // Recording mode: every call from here on is kept as "Name arguments" (handles and sizes
    // as numbers), in order.
    void StartRecording() {
        recording_ = true;
        calls_.clear();
    }
    [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }

private:
    void Record(std::string call) {
        if (recording_) {
            calls_.push_back(std::move(call));
        }
    }

    DosServices& real_;
    bool recording_ = false;
    std::vector<std::string> calls_;
};

}  // namespace velmo::test
