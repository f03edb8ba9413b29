// A client of the GDB remote serial protocol over a stream socket, as QEMU's -s/-gdb stub speaks
// it: packets "$data#xx" with a two-digit checksum, each acknowledged with "+" (or "-", asking
// for it again). Every wait is bounded by the timeout given at the start, and every packet by a
// size: a stub that sends a longer one loses the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "machine/host/unique_fd.h"
#include "machine/result.h"

namespace velmo {

// The value of one hexadecimal digit, either case; -1 for any other character.
[[nodiscard]] int HexDigitValue(char c);
// "$data#xx": the packet that carries `data`.
[[nodiscard]] std::string FramePacket(std::string_view data);
// A reply's data with the stub's run-length encoding undone: "X*n" stands for X followed by
// (n - 29) more copies of X. A count that goes before any character is dropped.
[[nodiscard]] std::string DecodeRunLength(std::string_view data);

// The longest packet taken from a stub that has not told its size.
inline constexpr std::size_t gdb_largest_packet_bytes = 0x10000;

class GdbRemote {
public:
    // Connects to HOST:PORT (any of the addresses HOST names), within `timeout` for each try;
    // the error tells why no connection was made, for the command-line error line.
    static Result<std::unique_ptr<GdbRemote>, HostError> Connect(const std::string& host,
                                                                 const std::string& port,
                                                                 std::chrono::milliseconds timeout);
    // A stub already connected on `fd`.
    GdbRemote(UniqueFd fd, std::chrono::milliseconds timeout);

    // Sends a packet and waits for its acknowledgement; a "-" sends it again, a few times.
    // False when the stub does not take it in time or the connection is gone.
    bool Send(std::string_view data);
    // The next packet from the stub, checksum checked (a bad one is asked for again with "-"),
    // run-length encoding undone. Nothing when none comes within `wait` (the timeout given at
    // the start when none is given) or the connection is gone. A wait that ends before any
    // packet began leaves the connection usable.
    std::optional<std::string> Receive(std::optional<std::chrono::milliseconds> wait = {});
    // Send, then Receive.
    std::optional<std::string> Exchange(std::string_view data);
    // The interrupt character 0x03, which stops a running target.
    bool SendBreak();

    // The longest packet data taken from now on (the size the stub told, say); a longer one
    // ends the connection, and error() tells why.
    void set_packet_limit(std::size_t bytes) { packet_limit_ = bytes; }
    [[nodiscard]] std::size_t packet_limit() const { return packet_limit_; }
    // Why the connection was ended, when velmo ended it for what the stub sent; empty else.
    [[nodiscard]] const std::string& error() const { return error_; }

    // The socket, for last words written when the program ends by a signal.
    [[nodiscard]] int fd() const { return fd_.get(); }
    // False once the connection has failed: nothing more is tried on it.
    [[nodiscard]] bool alive() const { return alive_; }

private:
    bool WriteAll(std::string_view bytes);
    // The next byte from the stub; nothing when none comes before `deadline`.
    std::optional<char> ReadByte(std::chrono::steady_clock::time_point deadline);
    // Ends the connection for a packet past the limit.
    void TooLong();

    UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    std::size_t buffer_at_ = 0;
    bool alive_ = true;
    std::size_t packet_limit_ = gdb_largest_packet_bytes;
    std::string error_;
};

}  // namespace velmo
