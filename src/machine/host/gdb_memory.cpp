#include "machine/host/gdb_memory.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "machine/host/signals.h"
#include "machine/host/terminal.h"

namespace velmo {

namespace {

// The stub's packet size when it does not tell (the protocol's own default).
constexpr std::size_t default_packet_bytes = 400;
// The packet size is never trusted past this.
constexpr std::size_t largest_packet_bytes = gdb_largest_packet_bytes;
// A reply of hex digits needs two per byte, and the frame "$...#xx" four more.
constexpr std::size_t packet_frame_bytes = 4;
// Refused reads are tried again in halves down to this size, then byte by byte from its ends.
constexpr std::uint32_t smallest_refused_bytes = 16;
// After this many refusals a refused piece is taken as refused whole: a stub that refuses
// every read is not asked for each byte of the MiB one by one.
constexpr std::uint32_t refusals_split = 32768;
// The refused pieces a problem names; the rest are counted.
constexpr std::size_t unread_pieces_named = 4;
// How long a stop after the interrupt character is waited for.
constexpr std::chrono::milliseconds stop_wait{300};
constexpr std::string_view hex_digits = "0123456789abcdef";

// The last words of a run that ends without unwinding: detach, letting the machine go on.
constexpr char detach_packet[] = "$D#44";

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool IsStopReply(const std::string& reply) {
    return !reply.empty() && (reply[0] == 'S' || reply[0] == 'T');
}

// The PacketSize=xx of a qSupported reply, in bytes; nothing when it tells none.
std::optional<std::size_t> ToldPacketSize(const std::string& reply) {
    constexpr std::string_view key = "PacketSize=";
    const std::size_t at = reply.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t size = 0;
    for (std::size_t i = at + key.size(); i < reply.size() && HexDigitValue(reply[i]) >= 0; ++i) {
        size = size * 16 + static_cast<std::size_t>(HexDigitValue(reply[i]));
        if (size > largest_packet_bytes) {
            return largest_packet_bytes;
        }
    }
    return size;
}

}  // namespace

Result<std::unique_ptr<RemoteMemory>, HostError> RemoteMemory::Open(
    const std::string& where, bool read_only, std::FILE* warnings,
    std::chrono::milliseconds timeout) {
    const std::size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
        return HostError{"expected gdb:HOST:PORT"};
    }
    std::string host = where.substr(0, colon);
    // An IPv6 address may be written in brackets, as in a URL.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    VELMO_ASSIGN_OR_RETURN(std::unique_ptr<GdbRemote> remote,
                           GdbRemote::Connect(host, where.substr(colon + 1), timeout));
    return Attach(std::move(remote), "gdb:" + where, read_only, warnings);
}

Result<std::unique_ptr<RemoteMemory>, HostError> RemoteMemory::Open(
    const std::string& where, const RunSafety& safety, std::chrono::milliseconds timeout) {
    return Open(where, safety.read_only || safety.overlay, safety.messages, timeout);
}

Result<std::unique_ptr<RemoteMemory>, HostError> RemoteMemory::Attach(
    std::unique_ptr<GdbRemote> remote, std::string name, const RunSafety& safety) {
    return Attach(std::move(remote), std::move(name), safety.read_only || safety.overlay,
                  safety.messages);
}

Result<std::unique_ptr<RemoteMemory>, HostError> RemoteMemory::Attach(
    std::unique_ptr<GdbRemote> remote, std::string name, bool read_only, std::FILE* warnings) {
    std::unique_ptr<RemoteMemory> memory(
        new RemoteMemory(std::move(remote), std::move(name), warnings));
    memory->writable_ = !read_only;
    VELMO_TRY(memory->Start());
    return memory;
}

RemoteMemory::RemoteMemory(std::unique_ptr<GdbRemote> remote, std::string name, std::FILE* warnings)
    // Addresses wrap at 1 MiB, the A20 line off, as for a raw image of the first MiB; a byte
    // the stub refuses reads 0xFF.
    : MemoryBackend(real_mode_bytes, true),
      remote_(std::move(remote)),
      name_(std::move(name)),
      warnings_(warnings) {}

RemoteMemory::~RemoteMemory() {
    Detach();
}

HostError RemoteMemory::Lost(const char* what) const {
    return HostError{remote_->error().empty() ? std::string(what) : remote_->error()};
}

Result<void, HostError> RemoteMemory::Start() {
    const std::optional<std::string> supported = remote_->Exchange("qSupported");
    if (!supported) {
        return Lost("no answer from the GDB stub");
    }
    const std::optional<std::size_t> told = ToldPacketSize(*supported);
    const std::size_t packet_bytes = told.value_or(default_packet_bytes);
    const std::size_t reply_bytes = (packet_bytes - std::min(packet_bytes, packet_frame_bytes)) / 2;
    chunk_bytes_ =
        static_cast<std::uint32_t>(reply_bytes & ~std::size_t{smallest_refused_bytes - 1});
    if (chunk_bytes_ < smallest_refused_bytes) {
        chunk_bytes_ = smallest_refused_bytes;
    }
    // No packet from the stub is longer than the size it told (a reply to a read of the
    // smallest piece always fits), or than the largest taken when it told none.
    remote_->set_packet_limit(
        told ? std::max(*told, packet_frame_bytes + std::size_t{2} * chunk_bytes_)
             : largest_packet_bytes);

    // QEMU stops the machine when a debugger attaches; a stub that lets it run is stopped with
    // the interrupt character, and its stop reply (if any) is taken before the question.
    attached_ = true;
    SetLastWords(remote_->fd(), detach_packet, sizeof detach_packet - 1);
    if (!remote_->SendBreak()) {
        return Lost("the connection to the GDB stub was lost");
    }
    while (remote_->Receive(stop_wait)) {
    }
    const std::optional<std::string> stopped = remote_->Exchange("?");
    if (!stopped) {
        return Lost("no answer from the GDB stub");
    }
    if (!IsStopReply(*stopped)) {
        return HostError{"the emulated CPU did not stop (the stub answers '" + *stopped + "')"};
    }

    // Physical addresses where QEMU offers them; an empty reply is a stub without the mode,
    // whose addresses are linear ones.
    const std::optional<std::string> mode = remote_->Exchange("Qqemu.PhyMemMode:1");
    if (!mode) {
        return Lost("no answer from the GDB stub");
    }
    physical_ = *mode == "OK";

    for (std::uint32_t at = 0; at < real_mode_bytes; at += chunk_bytes_) {
        if (!ReadInto(at, std::min(chunk_bytes_, real_mode_bytes - at))) {
            return Lost("the connection to the GDB stub was lost while reading memory");
        }
        // Without the interrupt vector table and the BIOS data area there is nothing to
        // examine, as with a memory image shorter than them.
        if (!unread_.empty() && unread_.front().first < bios_data_end) {
            return HostError{
                "the GDB stub refuses to read the interrupt vector table and the "
                "BIOS data area (" +
                UnreadPieces() + "): the memory cannot be examined"};
        }
    }
    return {};
}

void RemoteMemory::NoteUnread(std::uint32_t start, std::uint32_t length) {
    if (!unread_.empty() && unread_.back().first + unread_.back().second == start) {
        unread_.back().second += length;
    } else {
        unread_.emplace_back(start, length);
    }
}

std::string RemoteMemory::Unread() const {
    if (unread_.empty()) {
        return {};
    }
    return "the GDB stub refused to read " + UnreadPieces() + ": they were not examined";
}

std::string RemoteMemory::UnreadPieces() const {
    std::uint64_t bytes = 0;
    std::string pieces;
    for (std::size_t i = 0; i < unread_.size(); ++i) {
        const auto [start, length] = unread_[i];
        bytes += length;
        if (i < unread_pieces_named) {
            char piece[32];
            std::snprintf(piece, sizeof piece, "%s%05X-%05X", i == 0 ? "" : ", ",
                          static_cast<unsigned>(start), static_cast<unsigned>(start + length - 1));
            pieces += piece;
        }
    }
    if (unread_.size() > unread_pieces_named) {
        pieces += " and " + std::to_string(unread_.size() - unread_pieces_named) + " more pieces";
    }
    return std::to_string(bytes) + " bytes of the memory at " + pieces;
}

std::optional<bool> RemoteMemory::ReadPiece(std::uint32_t start, std::uint32_t length) {
    const std::optional<std::string> reply =
        remote_->Exchange("m" + Hex(start) + "," + Hex(length));
    if (!reply) {
        return std::nullopt;
    }
    const bool hex =
        reply->size() == 2 * std::size_t{length} &&
        std::all_of(reply->begin(), reply->end(), [](char c) { return HexDigitValue(c) >= 0; });
    if (!hex) {
        ++refusals_;
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        held[start + i] = static_cast<std::uint8_t>((HexDigitValue((*reply)[2 * i]) << 4) |
                                                    HexDigitValue((*reply)[2 * i + 1]));
    }
    return true;
}

bool RemoteMemory::ReadInto(std::uint32_t start, std::uint32_t length) {
    const std::optional<bool> read = ReadPiece(start, length);
    if (!read) {
        return false;
    }
    if (*read) {
        return true;
    }
    // Refused ("E xx") or short: the halves are asked for, so that a refusal at one place does
    // not blank its neighbours. A refused byte reads 0xFF.
    if (length == 1 || refusals_ > refusals_split) {
        NoteUnread(start, length);
        return true;
    }
    if (length > smallest_refused_bytes) {
        const std::uint32_t half = length / 2;
        return ReadInto(start, half) && ReadInto(start + half, length - half);
    }
    // The smallest pieces byte by byte from each end while the bytes read: what lies between
    // is taken as refused whole, and a refused area costs two reads a piece.
    std::uint32_t first = 0;
    for (; first < length; ++first) {
        const std::optional<bool> byte = ReadPiece(start + first, 1);
        if (!byte) {
            return false;
        }
        if (!*byte) {
            break;
        }
    }
    std::uint32_t end = length;
    while (end > first + 1) {
        const std::optional<bool> byte = ReadPiece(start + end - 1, 1);
        if (!byte) {
            return false;
        }
        if (!*byte) {
            break;
        }
        --end;
    }
    if (first < length) {
        NoteUnread(start + first, end - first);
    }
    return true;
}

void RemoteMemory::Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), held.begin() + linear);
    if (!writable_) {
        return;
    }
    std::string command =
        "M" + Hex(linear) + "," + Hex(static_cast<std::uint32_t>(bytes.size())) + ":";
    for (const std::uint8_t byte : bytes) {
        command += hex_digits[byte >> 4];
        command += hex_digits[byte & 0x0F];
    }
    const std::optional<std::string> reply = remote_->Exchange(command);
    if (reply && *reply == "OK") {
        return;
    }
    // From here on the run goes on with its own copy: what is disarmed after this would
    // otherwise reach the machine only in part.
    writable_ = false;
    FlushConsole();
    std::fprintf(
        warnings_,
        "velmo: warning: --memory %s: a write at %05X was not taken (%s): what the memory "
        "phase disarms from here on is changed in a private copy only\n",
        name_.c_str(), static_cast<unsigned>(linear),
        reply ? ("the stub answers '" + *reply + "'").c_str() : Lost("no answer").text.c_str());
}

void RemoteMemory::Detach() {
    if (!attached_) {
        return;
    }
    attached_ = false;
    SetLastWords(-1, nullptr, 0);
    // The stub's address mode outlasts the connection: the next debugger finds it as it was.
    if (physical_ && remote_->alive()) {
        (void)remote_->Exchange("Qqemu.PhyMemMode:0");
    }
    if (remote_->alive()) {
        // QEMU answers OK and lets the machine run; the answer is not needed.
        if (remote_->Send("D")) {
            (void)remote_->Receive();
        }
    }
}

}  // namespace velmo
