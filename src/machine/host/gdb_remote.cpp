#include "machine/host/gdb_remote.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmo {

namespace {

// How often a packet is sent again after a "-", and a bad packet asked for again, before the
// connection is given up.
constexpr int packet_tries = 4;
// A run-length count character stands for (character - 29) more copies.
constexpr int run_length_bias = 29;
constexpr std::size_t read_chunk_bytes = 4096;
constexpr char break_character = 0x03;

constexpr std::string_view hex_digits = "0123456789abcdef";

std::uint8_t Checksum(std::string_view data) {
    unsigned sum = 0;
    for (const char c : data) {
        sum += static_cast<unsigned char>(c);
    }
    return static_cast<std::uint8_t>(sum & 0xFFU);
}

// Clamped at 0 because poll takes a negative timeout as waiting forever; with 0 it still picks up
// what has already arrived.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The socket fd connected to the address within the timeout, or why not.
Result<UniqueFd, HostError> ConnectWithin(UniqueFd fd, const addrinfo& address,
                                          std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return HostError{std::strerror(errno)};
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            return HostError{std::strerror(errno)};
        }
        pollfd wait{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
        if (ready == 0) {
            return HostError{"no connection within " + std::to_string(timeout.count() / 1000) +
                             " s"};
        }
        if (ready < 0) {
            return HostError{std::strerror(errno)};
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return HostError{std::strerror(errno)};
        }
        if (error != 0) {
            return HostError{std::strerror(error)};
        }
    }
    // Back to blocking writes; every read is waited for with poll.
    if (::fcntl(fd.get(), F_SETFL, flags) != 0) {
        return HostError{std::strerror(errno)};
    }
    return fd;
}

}  // namespace

// Returns -1 for anything that is not a hex digit, so callers must test the sign before they shift
// or add the value.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The checksum covers the data alone, without "$" and "#": "D" is the single byte 0x44, so its
// packet is "$D#44".
std::string FramePacket(std::string_view data) {
    const std::uint8_t sum = Checksum(data);
    std::string packet;
    packet.reserve(data.size() + 4);
    packet += '$';
    packet += data;
    packet += '#';
    packet += hex_digits[sum >> 4];
    packet += hex_digits[sum & 0x0F];
    return packet;
}

// "0* " decodes to "0000": the space is 32, and 32 - 29 gives three more copies of the "0" before
// the star. A star with nothing before it is dropped with its count, and a star at the very end is
// kept as plain data.
std::string DecodeRunLength(std::string_view data) {
    std::string decoded;
    decoded.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '*' && i + 1 < data.size()) {
            const int repeats = static_cast<unsigned char>(data[i + 1]) - run_length_bias;
            if (!decoded.empty() && repeats > 0) {
                decoded.append(static_cast<std::size_t>(repeats), decoded.back());
            }
            // Steps over the count character too, which could otherwise be read as data or as
            // another star.
            ++i;
            continue;
        }
        decoded += data[i];
    }
    return decoded;
}

Result<std::unique_ptr<GdbRemote>, HostError> GdbRemote::Connect(
    const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked_up = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked_up != 0) {
        return HostError{"cannot find " + host + ": " + ::gai_strerror(looked_up)};
    }
    std::string error = "no address";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                             address->ai_protocol));
        if (!fd.valid()) {
            error = std::strerror(errno);
            continue;
        }
        Result<UniqueFd, HostError> connected = ConnectWithin(std::move(fd), *address, timeout);
        if (!connected.ok()) {
            error = connected.error().text;
            continue;
        }
        // Every exchange is a few small packets each way: none is held back to be joined with
        // the next (which would wait for the peer's delayed acknowledgement each time).
        const int on = 1;
        ::setsockopt(connected.value().get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::freeaddrinfo(found);
        return std::make_unique<GdbRemote>(std::move(connected.value()), timeout);
    }
    ::freeaddrinfo(found);
    return HostError{"cannot connect: " + error};
}

GdbRemote::GdbRemote(UniqueFd fd, std::chrono::milliseconds timeout)
    : fd_(std::move(fd)), timeout_(timeout) {}

bool GdbRemote::WriteAll(std::string_view bytes) {
    // A stub that stops reading fills the socket: the write waits no longer than a reply would.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (alive_ && !bytes.empty()) {
        const ssize_t written =
            ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd_.get(), POLLOUT, 0};
            const int left = MillisecondsUntil(deadline);
            if (left > 0 && ::poll(&wait, 1, left) >= 0) {
                continue;
            }
            if (left > 0 && errno == EINTR) {
                continue;
            }
            error_ = "the GDB stub took nothing velmo sent for " +
                     std::to_string(timeout_.count()) + " ms: the connection was ended";
            alive_ = false;
            break;
        }
        if (written <= 0) {
            alive_ = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return alive_;
}

// Nothing within the deadline gives no byte but leaves alive_ set; a closed or failed socket
// clears it. Receive relies on that difference. Bytes already buffered are handed out even after
// the deadline.
std::optional<char> GdbRemote::ReadByte(std::chrono::steady_clock::time_point deadline) {
    while (alive_ && buffer_at_ >= buffer_.size()) {
        pollfd wait{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        std::array<char, read_chunk_bytes> chunk{};
        const ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            alive_ = false;
            return std::nullopt;
        }
        // Replacing the buffer loses nothing, since the loop gets here only when every earlier
        // byte was consumed.
        buffer_.assign(chunk.data(), static_cast<std::size_t>(got));
        buffer_at_ = 0;
    }
    if (!alive_) {
        return std::nullopt;
    }
    return buffer_[buffer_at_++];
}

void GdbRemote::TooLong() {
    alive_ = false;
    error_ = "the GDB stub sent a packet longer than " + std::to_string(packet_limit_) +
             " bytes: the connection was ended";
}

bool GdbRemote::Send(std::string_view data) {
    const std::string packet = FramePacket(data);
    for (int attempt = 0; attempt < packet_tries && alive_; ++attempt) {
        if (!WriteAll(packet)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        // A packet the stub sends on its own before the acknowledgement (QEMU tells of the stop
        // on attach so) is passed over whole, whatever characters it holds.
        int frame_left = 0;  // -1 inside a packet's data, then the two checksum digits
        std::size_t frame_bytes = 0;
        for (;;) {
            const std::optional<char> c = ReadByte(deadline);
            if (!c) {
                alive_ = false;
                return false;
            }
            if (frame_left != 0) {
                if (frame_left < 0) {
                    if (*c != '#' && ++frame_bytes > packet_limit_) {
                        TooLong();
                        return false;
                    }
                    frame_left = *c == '#' ? 2 : -1;
                } else {
                    --frame_left;
                }
                continue;
            }
            if (*c == '$') {
                frame_left = -1;
                frame_bytes = 0;
            } else if (*c == '+') {
                return true;
            } else if (*c == '-') {
                break;
            }
        }
    }
    alive_ = false;
    return false;
}

std::optional<std::string> GdbRemote::Receive(std::optional<std::chrono::milliseconds> wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(timeout_);
    for (int attempt = 0; attempt < packet_tries && alive_; ++attempt) {
        std::optional<char> c;
        do {
            c = ReadByte(deadline);
        } while (c && *c != '$');
        if (!c) {
            if (attempt == 0) {
                return std::nullopt;
            }
            break;
        }
        std::string data;
        for (c = ReadByte(deadline); c && *c != '#'; c = ReadByte(deadline)) {
            if (data.size() == packet_limit_) {
                TooLong();
                return std::nullopt;
            }
            data += *c;
        }
        const std::optional<char> high = c ? ReadByte(deadline) : std::nullopt;
        const std::optional<char> low = high ? ReadByte(deadline) : std::nullopt;
        if (!low) {
            break;
        }
        const int h = HexDigitValue(*high);
        const int l = HexDigitValue(*low);
        if (h >= 0 && l >= 0 && ((h << 4) | l) == Checksum(data)) {
            if (!WriteAll("+")) {
                break;
            }
            return DecodeRunLength(data);
        }
        if (!WriteAll("-")) {
            break;
        }
    }
    alive_ = false;
    return std::nullopt;
}

// The first packet after the acknowledgement is taken as the answer, whatever it holds, so a stop
// reply still on its way would be mistaken for it.
std::optional<std::string> GdbRemote::Exchange(std::string_view data) {
    if (!Send(data)) {
        return std::nullopt;
    }
    return Receive();
}

// The character goes out bare, without frame or acknowledgement; true means only that the socket
// took it. A stop reply has to be fetched with Receive.
bool GdbRemote::SendBreak() {
    return WriteAll(std::string_view(&break_character, 1));
}

}  // namespace velmo
