// The memory of a running emulated PC reached through its GDB stub (QEMU's -s/-gdb). The CPU is
// stopped on attach and stays stopped for the run, so the first MiB, read once, stays true;
// every poke is sent to the machine at once. At the end the stub is detached, which lets the
// machine go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/host/gdb_remote.h"
#include "machine/host/memory_backend.h"
#include "machine/host/run_safety.h"
#include "machine/result.h"
#include "machine/services.h"

namespace velmo {

inline constexpr std::chrono::milliseconds gdb_timeout{5000};

class RemoteMemory final : public MemoryBackend {
public:
    // `where` is "HOST:PORT"; refused, with the reason for the command-line error line, when
    // the machine cannot be reached or its CPU does not stop. With read_only, pokes change the copy
    // only and never reach the machine. A failed write is told once on `warnings`.
    static Result<std::unique_ptr<RemoteMemory>, HostError> Open(
        const std::string& where, bool read_only, std::FILE* warnings,
        std::chrono::milliseconds timeout = gdb_timeout);
    // With the run's safety: under safety.read_only or safety.overlay nothing is sent to the
    // machine (pokes change the copy only); warnings go to safety.messages.
    static Result<std::unique_ptr<RemoteMemory>, HostError> Open(
        const std::string& where, const RunSafety& safety,
        std::chrono::milliseconds timeout = gdb_timeout);
    // Attaches over a connection already made.
    static Result<std::unique_ptr<RemoteMemory>, HostError> Attach(
        std::unique_ptr<GdbRemote> remote, std::string name, bool read_only, std::FILE* warnings);
    static Result<std::unique_ptr<RemoteMemory>, HostError> Attach(
        std::unique_ptr<GdbRemote> remote, std::string name, const RunSafety& safety);

    ~RemoteMemory() override;
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    // Detaches, letting the machine run again; later calls do nothing.
    void Detach();

    // True when pokes reach the machine.
    [[nodiscard]] bool writable() const { return writable_; }
    // True when the stub reads and writes physical addresses (QEMU's PhyMemMode); otherwise the
    // addresses are the CPU's linear ones, the same in real mode without paging.
    [[nodiscard]] bool physical() const { return physical_; }
    // The pieces the stub refused to read, or gave too short, told with their addresses.
    [[nodiscard]] std::string Unread() const override;

private:
    RemoteMemory(std::unique_ptr<GdbRemote> remote, std::string name, std::FILE* warnings);
    // Learns the stub's packet size, stops the CPU and reads the first MiB into the copy; fails
    // when the machine does not answer or its CPU does not stop.
    Result<void, HostError> Start();
    // Why the connection failed: what the connection tells, or `what`.
    [[nodiscard]] HostError Lost(const char* what) const;
    // Reads `length` bytes at `start` into the copy; refused bytes stay 0xFF and are noted in
    // unread_. False when the connection is lost.
    bool ReadInto(std::uint32_t start, std::uint32_t length);
    // One read of `length` bytes at `start` into the copy: true when read, false when refused or
    // too short, nothing when the connection is lost.
    std::optional<bool> ReadPiece(std::uint32_t start, std::uint32_t length);
    // Notes `length` bytes at `start` as refused.
    void NoteUnread(std::uint32_t start, std::uint32_t length);
    // "N bytes of the memory at A-B, ...".
    [[nodiscard]] std::string UnreadPieces() const;
    // A poke: the copy changes, and the machine too while it is written.
    void Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) override;

    std::unique_ptr<GdbRemote> remote_;
    std::string name_;
    std::FILE* warnings_;
    std::uint32_t chunk_bytes_ = 0;
    bool writable_ = true;
    bool physical_ = false;
    bool attached_ = false;
    // The pieces refused, in address order and joined (start, length), and how many replies
    // refused a read.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unread_;
    std::uint32_t refusals_ = 0;
};

}  // namespace velmo
