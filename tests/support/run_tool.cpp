/*
 * Starts a program directly, feeds its standard input and captures both output streams and its
 * exit code. RunTool resolves the name with FindProgram, connects pipes through SpawnActions,
 * starts the child with SpawnAttributes and then serves the pipes from one poll loop until both
 * outputs are closed; only after that is the child reaped. Reading both outputs in the same loop
 * keeps the tool from stalling on one full pipe while the other is being read. RunToolOrThrow
 * builds on it, and error messages show the command through DescribeCommand.
 */
#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmo::test {

namespace {

// Used for messages only; the words given to the tool are never quoted. An empty word becomes ''
// so that it stays visible.
std::string Quoted(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::strchr("-_./:=+,@%", c) != nullptr;
    });
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string DescribeCommand(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& word : command) {
        text += (text.empty() ? "" : " ") + Quoted(word);
    }
    return text;
}

// Finds a program as a shell would, with the system directories appended: the file system
// tools live in /usr/sbin, which the PATH of an ordinary user does not name.
std::string FindProgram(const std::string& name) {
    // A name with a slash is already a path and is not searched for.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    directories += ":/usr/sbin:/sbin";
    std::stringstream list(directories);
    std::string directory;
    while (std::getline(list, directory, ':')) {
        // An empty entry, as between the colons of "/bin::/opt", means the current directory, as
        // it does in a shell.
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Nothing was found. posix_spawn does not search PATH, so the bare name normally makes it fail
    // and RunTool reports the error.
    return name;
}

// Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end of
// its own input, it would never see the end of that input.
void MakePipe(std::array<int, 2>& ends) {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
}

// Ties the action list to a scope, so it is destroyed also when RunTool throws.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// The tool runs in a session of its own, without a controlling terminal: mtools asks what to
// do about a name that exists on /dev/tty, whatever its standard input is, and would wait for
// an answer when the tests run in a terminal. Without a terminal it takes the clash as an error.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

}  // namespace

ToolResult RunTool(const std::vector<std::string>& command, const ToolOptions& options) {
    if (command.empty()) {
        throw std::invalid_argument("no command to run");
    }
    // A private copy, since argv needs writable strings. Pointers are taken only once the vector
    // is complete, because growing it could move the strings.
    std::vector<std::string> words = command;
    const std::string program = FindProgram(words.front());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment_words;
    std::vector<char*> environment;
    // A list that is given but empty leaves just the null pointer: the tool then gets no variables
    // at all, not the caller's.
    if (options.environment) {
        environment_words = *options.environment;
        for (std::string& word : environment_words) {
            environment.push_back(word.data());
        }
        environment.push_back(nullptr);
    }

    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    // Without input no pipe is made and `in` stays -1, which the closing loops and poll both skip.
    const bool feeds_input = !options.standard_input.empty();
    if (feeds_input) {
        MakePipe(in);
    }
    MakePipe(out);
    MakePipe(err);

    SpawnActions actions;
    if (feeds_input) {
        // The copy made by dup2 does not carry close-on-exec, so it survives into the tool while
        // the original end is closed.
        posix_spawn_file_actions_adddup2(actions.get(), in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), err[1], 2);
    const std::string descriptor_3 = options.descriptor_3.string();
    if (!descriptor_3.empty()) {
        const int mode = ::access(descriptor_3.c_str(), W_OK) == 0 ? O_RDWR : O_RDONLY;
        // Added after the pipe copies because actions run in order: a pipe end may itself have
        // number 3, and by now it has been copied to its place.
        posix_spawn_file_actions_addopen(actions.get(), 3, descriptor_3.c_str(), mode, 0);
    }
    pid_t pid = 0;
    const SpawnAttributes attributes;
    const int spawned =
        posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                    options.environment ? environment.data() : environ);
    // The parent must give up the child's ends. While it held the write ends of out and err,
    // reading them would never report the end and the loop below would not finish.
    for (const int end : {in[0], out[1], err[1]}) {
        if (end >= 0) {
            ::close(end);
        }
    }
    if (spawned != 0) {
        for (const int end : {in[1], out[0], err[0]}) {
            if (end >= 0) {
                ::close(end);
            }
        }
        throw std::runtime_error("cannot start " + DescribeCommand(command) + ": " +
                                 std::strerror(spawned));
    }

    ToolResult result;
    int input = in[1];
    std::size_t written = 0;
    bool out_open = true;
    bool err_open = true;
    // The loop ends when both outputs report their end, not when the tool exits; a process the
    // tool leaves behind with these pipes open keeps it going.
    while (out_open || err_open) {
        // poll ignores a negative descriptor and reports no events for it, so a closed stream
        // keeps its index in the array.
        std::array<pollfd, 3> fds{{{out_open ? out[0] : -1, POLLIN, 0},
                                   {err_open ? err[0] : -1, POLLIN, 0},
                                   {input, POLLOUT, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        std::array<char, 65536> buffer{};
        const auto drain = [&buffer](const pollfd& fd, std::string& into, bool& open) {
            // A pipe whose writer is gone can report POLLHUP without POLLIN. It still has to be
            // read, since the read returning 0 is what marks the stream closed.
            if (!open || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                return;
            }
            const ssize_t count = ::read(fd.fd, buffer.data(), buffer.size());
            if (count > 0) {
                into.append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                open = false;
            }
        };
        drain(fds[0], result.standard_output, out_open);
        drain(fds[1], result.standard_error, err_open);
        if (input >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t count = ::write(input, options.standard_input.data() + written,
                                          options.standard_input.size() - written);
            if (count > 0) {
                written += static_cast<std::size_t>(count);
            }
            // Closing the pipe gives the tool its end of input. A write error other than EINTR
            // also stops the feeding, while output goes on being collected.
            if ((count < 0 && errno != EINTR) || written == options.standard_input.size()) {
                ::close(input);
                input = -1;
            }
        }
    }
    // The tool closed both outputs before taking all its input. Closing this end before waitpid
    // lets a tool that still reads come to the end of it.
    if (input >= 0) {
        ::close(input);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL, 9, gives
    // 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ToolResult RunToolOrThrow(const std::vector<std::string>& command, const ToolOptions& options) {
    ToolResult result = RunTool(command, options);
    if (result.exit_code != 0) {
        throw std::runtime_error(DescribeCommand(command) + " failed with exit code " +
                                 std::to_string(result.exit_code) + ": " + result.standard_error +
                                 result.standard_output);
    }
    return result;
}

}  // namespace velmo::test
