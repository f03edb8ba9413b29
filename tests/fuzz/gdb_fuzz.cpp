// libFuzzer target: any bytes as what a GDB stub sends, over a socket pair whose far end has
// written them and closed its side: the client receives packets until none comes, and in a
// second session sends a command first (the bytes then carry its acknowledgement). Then the
// run-length decoding over the bytes themselves, and a packet framed by the client received
// back.
//
// Asserted: every packet received is the decoding of the data of a "$data#xx" in the bytes
// whose checksum is right, and was acknowledged with one "+"; the client wrote nothing but
// its framed command, "+" and "-"; a session of up to 16 packets ends (the socket's end is
// seen, nothing waits); the run-length decoding agrees with a plain one written from its
// description; a framed packet comes back whole. Crashes, sanitizer reports and hangs are
// findings.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/gdb_remote.h"

namespace velmo {
namespace {

constexpr std::chrono::milliseconds timeout{200};
// A session asks for at most this many packets. The stub reads nothing until the session is
// over, and the client's writes block once the socket's buffer is full (a few hundred
// one-byte acknowledgements): the limit keeps them well below that.
constexpr std::size_t receive_limit = 16;
constexpr int run_length_bias = 29;
constexpr std::string_view command = "m0,4";

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "gdb_fuzz: %s\n", what);
        std::abort();
    }
}

// "X*n" is X and n - 29 more copies of X; a count before any character, or of no copies, adds
// nothing; a "*" at the very end stands as it is.
std::string PlainRunLengthDecode(std::string_view data) {
    std::string out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data[at] == '*' && at + 1 < data.size()) {
            const int copies = static_cast<unsigned char>(data[at + 1]) - run_length_bias;
            for (int n = 0; n < copies && !out.empty(); ++n) {
                out.push_back(out.back());
            }
            at += 2;
        } else {
            out.push_back(data[at]);
            ++at;
        }
    }
    return out;
}

unsigned Checksum(std::string_view data) {
    unsigned sum = 0;
    for (const char c : data) {
        sum += static_cast<unsigned char>(c);
    }
    return sum & 0xFFU;
}

// The decoded data of every "$data#xx" in the bytes whose checksum is right, data running
// from a "$" to the next "#".
std::set<std::string> GoodPackets(std::string_view bytes) {
    std::set<std::string> packets;
    for (std::size_t start = bytes.find('$'); start != std::string_view::npos;
         start = bytes.find('$', start + 1)) {
        const std::size_t end = bytes.find('#', start + 1);
        if (end == std::string_view::npos || end + 2 >= bytes.size()) {
            continue;
        }
        const std::string_view data = bytes.substr(start + 1, end - start - 1);
        const int high = HexDigitValue(bytes[end + 1]);
        const int low = HexDigitValue(bytes[end + 2]);
        if (high >= 0 && low >= 0 && static_cast<unsigned>((high << 4) | low) == Checksum(data)) {
            packets.insert(PlainRunLengthDecode(data));
        }
    }
    return packets;
}

// A client connected to a stub that has sent the bytes and closed its sending side.
struct Session {
    explicit Session(std::string_view stub_bytes) {
        int ends[2] = {-1, -1};
        Require(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "no socket pair");
        stub = ends[1];
        std::size_t at = 0;
        while (at < stub_bytes.size()) {
            const ssize_t put = ::write(stub, stub_bytes.data() + at, stub_bytes.size() - at);
            Require(put > 0, "the stub's bytes could not be sent");
            at += static_cast<std::size_t>(put);
        }
        Require(::shutdown(stub, SHUT_WR) == 0, "the stub's side did not close");
        remote = std::make_unique<GdbRemote>(UniqueFd(ends[0]), timeout);
    }
    ~Session() { ::close(stub); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // What the client wrote, once it is gone.
    std::string Written() {
        remote.reset();
        std::string written;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(stub, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            written.append(chunk, static_cast<std::size_t>(got));
        }
        return written;
    }

    std::vector<std::string> ReceiveAll() {
        std::vector<std::string> packets;
        while (packets.size() < receive_limit) {
            std::optional<std::string> packet = remote->Receive();
            if (!packet) {
                break;
            }
            packets.push_back(std::move(*packet));
        }
        return packets;
    }

    int stub = -1;
    std::unique_ptr<GdbRemote> remote;
};

void RequirePacketsFromTheBytes(const std::vector<std::string>& packets, std::string_view bytes) {
    if (packets.empty()) {
        return;
    }
    const std::set<std::string> good = GoodPackets(bytes);
    for (const std::string& packet : packets) {
        Require(good.count(packet) == 1, "a packet received that the stub did not send whole");
    }
}

std::size_t Count(std::string_view text, char c) {
    std::size_t n = 0;
    for (const char d : text) {
        n += d == c ? 1 : 0;
    }
    return n;
}

void Exercise(std::string_view bytes) {
    {
        Session session(bytes);
        const std::vector<std::string> packets = session.ReceiveAll();
        RequirePacketsFromTheBytes(packets, bytes);
        const std::string written = session.Written();
        Require(written.find_first_not_of("+-") == std::string::npos,
                "the client wrote something besides + and -");
        Require(Count(written, '+') == packets.size(), "a packet not acknowledged once");
    }
    {
        Session session(bytes);
        const bool sent = session.remote->Send(command);
        Require(!sent || bytes.find('+') != std::string_view::npos, "a command taken without a +");
        const std::vector<std::string> packets =
            sent ? session.ReceiveAll() : std::vector<std::string>{};
        RequirePacketsFromTheBytes(packets, bytes);
        std::string written = session.Written();
        const std::string framed = FramePacket(command);
        std::size_t copies = 0;
        while (written.compare(0, framed.size(), framed) == 0) {
            written.erase(0, framed.size());
            ++copies;
        }
        Require(copies >= 1 && copies <= 4, "the command sent other than 1 to 4 times");
        Require(written.find_first_not_of("+-") == std::string::npos,
                "the client wrote something besides its command, + and -");
        Require(Count(written, '+') == packets.size(), "a packet not acknowledged once");
    }

    const std::string decoded = DecodeRunLength(bytes);
    Require(decoded == PlainRunLengthDecode(bytes),
            "run-length decoding differs from the plain one");
    Require(decoded.size() <= bytes.size() * 98, "a decoding longer than any count allows");

    // Data without the framing characters, framed by the client, comes back decoded.
    std::string data;
    for (const char c : bytes) {
        if (c != '$' && c != '#') {
            data.push_back(c);
        }
    }
    Session echo(FramePacket(data));
    const std::optional<std::string> back = echo.remote->Receive();
    Require(back.has_value() && *back == DecodeRunLength(data),
            "a framed packet did not come back");
    Require(echo.Written() == "+", "a good packet not acknowledged with one +");
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::Exercise(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
