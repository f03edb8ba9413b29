// The GDB remote protocol client against small stubs on the other end of a socket pair: the
// framing, the acknowledgements and retransmits, the run-length encoding of replies, and the
// memory of a machine read and written through it.
#include "machine/host/gdb_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/host/gdb_memory.h"
#include "support/memory_images.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Two connected stream sockets: the client end is moved into a GdbRemote, and the stub end is
// played by the test body or by FakeMachineStub. If socketpair fails, neither member is given a
// descriptor, which a test can notice through client.valid().
struct SocketPair {
    SocketPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            client = UniqueFd(fds[0]);
            stub = UniqueFd(fds[1]);
        }
    }
    UniqueFd client;
    UniqueFd stub;
};

// Everything that arrives on fd until it has been quiet for `quiet`.
std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet = 200ms) {
    std::string got;
    // The round limit bounds the loop even if the other end never stops sending. Each round takes
    // up to 512 bytes, and the quiet time starts afresh with each poll. A timeout, a poll error
    // and a closed peer all end the loop with whatever has been gathered so far.
    for (int round = 0; round < 1000; ++round) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(quiet.count())) <= 0) {
            break;
        }
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// Returns void because the ASSERT macros need that. A short write is recorded as a failure but
// leaves this helper alone, so the calling test carries on.
void WriteText(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The checksum is the sum of the data bytes modulo 256, without the $ and the #, in two lowercase
// hex digits. The bytes of "qSupported" add up to 0x437, which leaves 37, and empty data gives 00.
TEST(GdbPacket, IsFramedWithItsChecksum) {
    EXPECT_EQ(FramePacket("?"), "$?#3f");
    EXPECT_EQ(FramePacket("qSupported"), "$qSupported#37");
    EXPECT_EQ(FramePacket(""), "$#00");
}

TEST(GdbPacket, RunLengthEncodingIsUndone) {
    struct Case {
        std::string encoded;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"0* ", "0000"},                 // ' ' is 32: three more
        {"ab*\"c", "abbbbbbc"},          // '"' is 34: five more
        {"ff*~", std::string(99, 'f')},  // '~' is 126: 97 more
        {"*!12", "12"},                  // a count before any character
        {"12*", "12*"},                  // a star at the very end stays
        {"E14", "E14"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeRunLength(c.encoded), c.decoded) << c.encoded;
    }
}

// A TCP socket bound to a free port of 127.0.0.1, listening when asked; its port as text.
struct LoopbackPort {
    explicit LoopbackPort(bool listen) {
        socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (::bind(socket.get(), generic, length) == 0 &&
            ::getsockname(socket.get(), generic, &length) == 0 &&
            (!listen || ::listen(socket.get(), 1) == 0)) {
            port = std::to_string(ntohs(address.sin_port));
        }
    }
    UniqueFd socket;
    std::string port;
};

TEST(GdbRemote, ConnectsToAListeningStubOrTellsWhyNot) {
    const LoopbackPort listening(true);
    ASSERT_FALSE(listening.port.empty());
    auto connected = GdbRemote::Connect("127.0.0.1", listening.port, 2s);
    ASSERT_TRUE(connected.ok()) << connected.error().text;
    const UniqueFd stub(::accept4(listening.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(stub.valid());
    ASSERT_TRUE(connected.value()->SendBreak());
    EXPECT_EQ(ReadUntilQuiet(stub.get()), "\x03");

    // A port bound but not listening refuses the connection.
    const LoopbackPort closed(false);
    ASSERT_FALSE(closed.port.empty());
    const auto refused = GdbRemote::Connect("127.0.0.1", closed.port, 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "cannot connect: Connection refused");

    const auto unknown = GdbRemote::Connect("127.0.0.1", "no-such-service", 2s);
    ASSERT_FALSE(unknown.ok());
    EXPECT_THAT(unknown.error().text, ::testing::StartsWith("cannot find 127.0.0.1: "));
}

TEST(GdbRemote, ResendsOnANakAndAsksAgainForABadPacket) {
    SocketPair pair;
    ASSERT_TRUE(pair.client.valid());
    GdbRemote remote(std::move(pair.client), 2000ms);
    std::optional<std::string> reply;
    // Exchange blocks until it has an answer or gives up, so it runs on its own thread while the
    // test plays the stub. The reply may be looked at after the join and not before.
    std::thread client([&] { reply = remote.Exchange("m0,4"); });
    std::vector<std::string> seen;
    seen.push_back(ReadUntilQuiet(pair.stub.get()));
    WriteText(pair.stub.get(), "-");
    seen.push_back(ReadUntilQuiet(pair.stub.get()));
    // Acknowledged, then a reply whose checksum is wrong, then the same reply sent right,
    // run-length encoded.
    WriteText(pair.stub.get(), "+$000000#00");
    seen.push_back(ReadUntilQuiet(pair.stub.get()));
    // The checksum covers the encoded text as sent: 0x30 + 0x2A + 0x22 = 0x7C. The quote is 34,
    // which stands for 34 - 29 = 5 more zeros, so the six characters of "000000" come out.
    WriteText(pair.stub.get(), "$0*\"#7c");
    seen.push_back(ReadUntilQuiet(pair.stub.get()));
    client.join();
    // In order: the request, the same request again after the "-", a "-" for the reply with the
    // wrong checksum, and a "+" for the good one. The wrong reply must not cause the request
    // itself to be sent a third time.
    EXPECT_THAT(seen, ElementsAre("$m0,4#fd", "$m0,4#fd", "-", "+"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "000000");
    EXPECT_TRUE(remote.alive());
}

TEST(GdbRemote, APacketTheStubSendsBeforeItsAcknowledgementIsPassedOver) {
    SocketPair pair;
    GdbRemote remote(std::move(pair.client), 2000ms);
    std::optional<std::string> reply;
    std::thread client([&] { reply = remote.Exchange("?"); });
    EXPECT_EQ(ReadUntilQuiet(pair.stub.get(), 100ms), "$?#3f");
    // A stop notice whose data holds both acknowledgement characters, then the acknowledgement
    // and the reply.
    WriteText(pair.stub.get(), FramePacket("T02-+") + "+" + FramePacket("S05"));
    client.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "S05");
}

TEST(GdbRemote, AStubThatNeverAnswersEndsTheConnection) {
    SocketPair pair;
    GdbRemote remote(std::move(pair.client), 300ms);
    // This can run without a second thread because the small request fits in the socket buffer and
    // nobody has to read it.
    EXPECT_FALSE(remote.Exchange("?"));
    EXPECT_FALSE(remote.alive());
    // Once gone, nothing more is tried.
    EXPECT_FALSE(remote.Exchange("?"));
    // Both calls together left a single request on the wire: the timeout did not resend it, and
    // the second call wrote nothing.
    EXPECT_EQ(ReadUntilQuiet(pair.stub.get(), 50ms), "$?#3f");
}

TEST(GdbRemote, AStubThatAcknowledgesButNeverRepliesEndsWithinTheTimeout) {
    SocketPair pair;
    GdbRemote remote(std::move(pair.client), 300ms);
    // Starts with a value so that the empty result checked below must come from Exchange and can't
    // be a reply that was never assigned.
    std::optional<std::string> reply = std::string("unset");
    std::thread client([&] { reply = remote.Exchange("?"); });
    EXPECT_EQ(ReadUntilQuiet(pair.stub.get(), 100ms), "$?#3f");
    WriteText(pair.stub.get(), "+$T0");  // a reply that never ends
    client.join();
    EXPECT_FALSE(reply);
    EXPECT_FALSE(remote.alive());
}

// A stub that reads nothing: once the socket is full, the write waits no longer than the
// timeout, and the connection ends with the reason (it used to wait for ever).
TEST(GdbRemote, AStubThatTakesNothingEndsTheConnectionInsteadOfHangingTheScan) {
    SocketPair pair;
    GdbRemote remote(std::move(pair.client), 300ms);
    const std::string packet(4 << 20, 'M');
    EXPECT_FALSE(remote.Send(packet));
    EXPECT_FALSE(remote.alive());
    EXPECT_THAT(remote.error(), ::testing::HasSubstr("took nothing velmo sent"));
}

TEST(GdbRemote, AClosedConnectionIsNoAnswer) {
    SocketPair pair;
    GdbRemote remote(std::move(pair.client), 2000ms);
    // The peer is gone before the request is written, so the failure has to come back as an empty
    // answer and not end the test process.
    pair.stub.Reset();
    EXPECT_FALSE(remote.Exchange("?"));
    EXPECT_FALSE(remote.alive());
}

// A stub of a stopped machine with 1 MiB of memory: it answers the packets RemoteMemory sends,
// refuses reads of [refused_from, refused_to), and records every command.
class FakeMachineStub {
public:
    // The machine holds `memory`, or a pattern when none is given.
    FakeMachineStub(UniqueFd fd, std::uint32_t refused_from, std::uint32_t refused_to,
                    bool refuses_writes = false, std::vector<std::uint8_t> memory = {})
        : refuses_writes_(refuses_writes),
          fd_(std::move(fd)),
          memory_(std::move(memory)),
          refused_from_(refused_from),
          refused_to_(refused_to) {
        if (memory_.empty()) {
            memory_.resize(0x100000);
            for (std::size_t i = 0; i < memory_.size(); ++i) {
                // The multiplication alone repeats every 256 bytes; adding the number of the 4 KiB
                // page makes equal offsets in different pages differ, so a read from the wrong
                // page shows. For example 0x12345 * 7 + 0x12 = 0x7F6F5, stored as 0xF5.
                memory_[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
            }
        }
        // Started last, when the memory is filled and all other members exist, because Serve uses
        // them from its first packet on.
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdown makes a blocked read in Serve return, so the join can finish even while the
    // client end is still open. The descriptor itself stays open until the thread has ended. Tests
    // declare the stub before the RemoteMemory, which is therefore destroyed first and still finds
    // someone to answer its detach.
    ~FakeMachineStub() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    FakeMachineStub(const FakeMachineStub&) = delete;
    FakeMachineStub& operator=(const FakeMachineStub&) = delete;

    // Returns a copy taken under the lock, since the serving thread may be appending at the same
    // time. Memory() does the same for the bytes.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    std::vector<std::uint8_t> Memory() {
        std::lock_guard<std::mutex> lock(mutex_);
        return memory_;
    }

private:
    // Collects bytes until a whole packet is there, answers it, and goes on until the connection
    // ends or a write falls short. The stream keeps no packet boundaries, so one read may bring
    // part of a packet or several of them; the remainder waits in pending.
    void Serve() {
        std::string pending;
        for (;;) {
            char chunk[4096];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t start = pending.find('$');
                const std::size_t hash = pending.find('#', start);
                // Both checksum digits must have arrived: "$?#3f" has its hash at 2 and needs 5
                // characters. The digits are not compared with the data.
                if (start == std::string::npos || hash == std::string::npos ||
                    hash + 2 >= pending.size()) {
                    break;
                }
                const std::string data = pending.substr(start + 1, hash - start - 1);
                // Erasing from the front also drops the client's acknowledgements that came before
                // the '$'.
                pending.erase(0, hash + 3);
                const std::string reply = Answer(data);
                const std::string out = "+" + FramePacket(reply);
                if (::write(fd_.get(), out.data(), out.size()) !=
                    static_cast<ssize_t>(out.size())) {
                    return;
                }
            }
        }
    }

    // Records the command before answering it, so once a client has its reply the command is
    // already in Commands(). The lock is held throughout, which keeps a snapshot from seeing a
    // half-done write.
    std::string Answer(const std::string& data) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A read is recorded by its address only.
        commands_.push_back(data[0] == 'm' ? data.substr(0, data.find(',')) : data);
        if (data.rfind("qSupported", 0) == 0) {
            // PacketSize is hexadecimal, so this offers 256 characters.
            return "PacketSize=100;qXfer:features:read+";
        }
        if (data == "?") {
            return "T05thread:01;";
        }
        if (data.rfind("Qqemu.PhyMemMode", 0) == 0) {
            // An empty reply is the protocol's way of saying that a packet is not supported, which
            // leaves the client without physical addressing.
            return "";
        }
        if (data == "D") {
            return "OK";
        }
        unsigned address = 0;
        unsigned length = 0;
        if (std::sscanf(data.c_str(), "m%x,%x", &address, &length) == 2) {
            // One refused byte refuses the whole read, so the client has to ask again for smaller
            // pieces to get at the neighbours. Both ranges exclude their end, and a refused range
            // of 0 to 0 refuses nothing.
            if (address + length > memory_.size() ||
                (address < refused_to_ && address + length > refused_from_)) {
                return "E14";
            }
            std::string hex;
            for (unsigned i = 0; i < length; ++i) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02x", memory_[address + i]);
                hex += digits;
            }
            return hex;
        }
        int used = 0;
        // The %n stores how many characters were consumed and does not count in the result, hence
        // the 2. For "M4c,2:efbe" it gives 6, so the two bytes are read at offsets 6 and 8.
        if (std::sscanf(data.c_str(), "M%x,%x:%n", &address, &length, &used) == 2) {
            if (refuses_writes_) {
                return "E0e";
            }
            for (unsigned i = 0; i < length; ++i) {
                unsigned byte = 0;
                std::sscanf(data.c_str() + used + 2 * std::size_t{i}, "%2x", &byte);
                memory_[address + i] = static_cast<std::uint8_t>(byte);
            }
            return "OK";
        }
        return "";
    }

    bool refuses_writes_;
    UniqueFd fd_;
    std::vector<std::uint8_t> memory_;
    std::uint32_t refused_from_;
    std::uint32_t refused_to_;
    // Guards memory_ and commands_, which the serving thread and the test both use.
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

TEST(RemoteMemory, ReadsOnceInPacketSizedPiecesWritesAtOnceAndDetaches) {
    SocketPair pair;
    // Refused: 0xA0008 to 0xA0010; the rest reads as the machine holds it.
    FakeMachineStub stub(std::move(pair.stub), 0xA0008, 0xA0010);
    const std::vector<std::uint8_t> machine = stub.Memory();
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", false, stderr);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    RemoteMemory& memory = *opened.value();
    EXPECT_FALSE(memory.physical());
    EXPECT_TRUE(memory.writable());
    EXPECT_EQ(memory.PeekByte(RealAddress{0x1234, 0x0005}), machine[0x12345]);
    EXPECT_EQ(memory.PeekWord(RealAddress{0x9FFF, 0x000F}),
              machine[0x9FFFF] | (machine[0xA0000] << 8));
    // The refused piece reads 0xFF, its neighbours as they are.
    EXPECT_EQ(memory.PeekByte(RealAddress{0xA000, 0x0007}), machine[0xA0007]);
    EXPECT_EQ(memory.PeekByte(RealAddress{0xA000, 0x0008}), 0xFF);
    EXPECT_EQ(memory.PeekByte(RealAddress{0xA000, 0x000F}), 0xFF);
    EXPECT_EQ(memory.PeekByte(RealAddress{0xA000, 0x0010}), machine[0xA0010]);
    // FFFF:0010 is 0000:0000 with the A20 line off.
    EXPECT_EQ(memory.PeekByte(RealAddress{0xFFFF, 0x0010}), machine[0]);

    const std::size_t reads = stub.Commands().size();
    memory.PokeWord(RealAddress{0x0000, 0x004C}, 0xBEEF);
    memory.PokeByte(RealAddress{0xFFFF, 0x0013}, 0x5A);  // wraps to 0x00003
    EXPECT_EQ(memory.PeekWord(RealAddress{0x0000, 0x004C}), 0xBEEF);
    EXPECT_EQ(memory.PeekByte(RealAddress{0x0000, 0x0003}), 0x5A);
    const std::vector<std::uint8_t> after = stub.Memory();
    EXPECT_EQ(after[0x4C], 0xEF);
    EXPECT_EQ(after[0x4D], 0xBE);
    EXPECT_EQ(after[0x03], 0x5A);
    memory.Detach();

    const std::vector<std::string> commands = stub.Commands();
    ASSERT_GE(commands.size(), 4U);
    EXPECT_EQ(commands[0], "qSupported");
    EXPECT_EQ(commands[1], "?");
    EXPECT_EQ(commands[2], "Qqemu.PhyMemMode:1");
    // PacketSize 0x100: pieces of 0x70 bytes (their hex and the frame fit), read once each.
    EXPECT_EQ(commands[3], "m0");
    EXPECT_EQ(commands[4], "m70");
    // Every piece once; the refused one again in halves and its smallest pieces byte by byte.
    EXPECT_GT(reads, 3 + (0x100000 + 0x6F) / 0x70);
    EXPECT_LT(reads, 3 + (0x100000 + 0x6F) / 0x70 + 40);
    EXPECT_THAT(std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(reads),
                                         commands.end()),
                ElementsAre("M4c,2:efbe", "M3,1:5a", "D"));
}

TEST(RemoteMemory, ReadOnlyKeepsEveryPokeInTheCopy) {
    SocketPair pair;
    FakeMachineStub stub(std::move(pair.stub), 0, 0);
    const std::vector<std::uint8_t> machine = stub.Memory();
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", true, stderr);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_FALSE(opened.value()->writable());
    opened.value()->PokeByte(RealAddress{0, 0x10}, static_cast<std::uint8_t>(machine[0x10] + 1));
    EXPECT_EQ(opened.value()->PeekByte(RealAddress{0, 0x10}), machine[0x10] + 1);
    opened.value().reset();  // detaches
    EXPECT_EQ(stub.Memory(), machine);
    EXPECT_EQ(stub.Commands().back(), "D");
}

// Under a dry run nothing reaches the machine and nothing is said about it: the run means it.
TEST(RemoteMemory, ADryRunKeepsEveryPokeInTheCopySilently) {
    SocketPair pair;
    FakeMachineStub stub(std::move(pair.stub), 0, 0);
    const std::vector<std::uint8_t> machine = stub.Memory();
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    RunSafety safety;
    safety.overlay = true;
    safety.messages = messages;
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", safety);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_FALSE(opened.value()->writable());
    opened.value()->PokeWord(RealAddress{0, 0x4C}, static_cast<std::uint16_t>(machine[0x4C] + 1));
    EXPECT_EQ(opened.value()->PeekByte(RealAddress{0, 0x4C}), machine[0x4C] + 1);
    opened.value().reset();
    EXPECT_EQ(stub.Memory(), machine);
    for (const std::string& command : stub.Commands()) {
        EXPECT_NE(command.front(), 'M') << command;
    }
    EXPECT_EQ(std::ftell(messages), 0);
    std::fclose(messages);
}

// A write the stub refuses is told once; the run goes on with its copy and sends no more.
TEST(RemoteMemory, ARefusedWriteIsToldOnceAndTheCopyGoesOn) {
    SocketPair pair;
    FakeMachineStub stub(std::move(pair.stub), 0, 0, true);
    const std::vector<std::uint8_t> machine = stub.Memory();
    std::FILE* warnings = std::tmpfile();
    ASSERT_NE(warnings, nullptr);
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", false, warnings);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    opened.value()->PokeWord(RealAddress{0x0000, 0x004C}, 0x1234);
    opened.value()->PokeByte(RealAddress{0x0000, 0x0050}, 0x56);
    EXPECT_FALSE(opened.value()->writable());
    EXPECT_EQ(opened.value()->PeekWord(RealAddress{0x0000, 0x004C}), 0x1234);
    EXPECT_EQ(opened.value()->PeekByte(RealAddress{0x0000, 0x0050}), 0x56);
    opened.value().reset();
    EXPECT_EQ(stub.Memory(), machine);
    const std::vector<std::string> commands = stub.Commands();
    ASSERT_GE(commands.size(), 2U);
    EXPECT_THAT(std::vector<std::string>(commands.end() - 2, commands.end()),
                ElementsAre("M4c,2:3412", "D"));
    std::rewind(warnings);
    std::string told;
    for (int c = std::fgetc(warnings); c != EOF; c = std::fgetc(warnings)) {
        told += static_cast<char>(c);
    }
    std::fclose(warnings);
    EXPECT_EQ(told,
              "velmo: warning: --memory gdb:test:1: a write at 0004C was not taken (the stub "
              "answers 'E0e'): what the memory phase disarms from here on is changed in a "
              "private copy only\n");
}

// DOS function BBh runs the machine's own handler chain on a copy: the resident handler answers,
// and nothing is written to the machine.
TEST(RemoteMemory, DosFunctionBBhRunsOnACopy) {
    SocketPair pair;
    test::Bytes machine = test::CleanMachineMemory();
    test::PlantTrojecto1561(machine, 0x6D00);
    FakeMachineStub stub(std::move(pair.stub), 0, 0, false, machine);
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", false, stderr);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    const DosCallResult answer = opened.value()->DosCallBB();
    EXPECT_EQ(answer.ah, 0x18);
    EXPECT_EQ(answer.bx, 0x6D00);
    opened.value().reset();
    EXPECT_EQ(stub.Memory(), machine);
    for (const std::string& command : stub.Commands()) {
        EXPECT_NE(command[0], 'M') << command;
    }
}

// A stub that told its packet size (0x100) and then answers with a longer packet, before the
// acknowledgement or as the reply: the connection ends with the stub's error.
TEST(GdbRemote, APacketLongerThanTheToldSizeEndsTheConnection) {
    for (const bool before_acknowledgement : {false, true}) {
        SCOPED_TRACE(before_acknowledgement ? "before the acknowledgement" : "as the reply");
        SocketPair pair;
        GdbRemote remote(std::move(pair.client), 2000ms);
        remote.set_packet_limit(0x100);
        std::optional<std::string> reply = std::string("unset");
        std::thread client([&] { reply = remote.Exchange("m0,70"); });
        EXPECT_EQ(ReadUntilQuiet(pair.stub.get(), 100ms), FramePacket("m0,70"));
        const std::string fits = FramePacket(std::string(0x100, '0'));
        const std::string too_long = FramePacket(std::string(0x101, '0'));
        WriteText(pair.stub.get(), before_acknowledgement ? fits + too_long : "+" + too_long);
        client.join();
        EXPECT_FALSE(reply);
        EXPECT_FALSE(remote.alive());
        EXPECT_EQ(remote.error(),
                  "the GDB stub sent a packet longer than 256 bytes: the connection was ended");
    }
}

// Through the memory: the packet size the stub tells (PacketSize=100) bounds its replies.
TEST(RemoteMemory, AReplyLongerThanThePacketSizeTheStubToldIsAnError) {
    SocketPair pair;
    std::thread stub([fd = pair.stub.get()] {
        const auto answer = [fd](const std::string& data) {
            // A whole packet first: "$...#xx".
            std::string got;
            char c = 0;
            while (got.size() < 3 || got[got.size() - 3] != '#') {
                if (::read(fd, &c, 1) != 1) {
                    return false;
                }
                if (c == '$' || !got.empty()) {
                    got += c;
                }
            }
            const std::string out = "+" + FramePacket(data);
            return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        };
        (void)(answer("PacketSize=100") && answer("T05thread:01;") && answer("") &&
               answer(std::string(0x400, '0')));
    });
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 2000ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", false, stderr);
    stub.join();
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text,
              "the GDB stub sent a packet longer than 256 bytes: the connection was ended");
}

TEST(RemoteMemory, AStubThatNeverAnswersIsAnError) {
    SocketPair pair;
    auto remote = std::make_unique<GdbRemote>(std::move(pair.client), 300ms);
    auto opened = RemoteMemory::Attach(std::move(remote), "gdb:test:1", false, stderr);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "no answer from the GDB stub");
}

}  // namespace
}  // namespace velmo
