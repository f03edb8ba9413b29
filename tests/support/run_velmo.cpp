#include "support/run_velmo.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace velmo::test {

std::string VelmoBinary() {
#ifdef VELMO_BINARY
    return VELMO_BINARY;
#else
    return "velmo";
#endif
}

namespace {

void MakePipe(std::array<int, 2>& ends) {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

}  // namespace

RunResult RunVelmo(const std::vector<std::string>& arguments, const RunOptions& options) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);

    std::vector<std::string> command;
    if (options.drop_dac_override) {
        command = {"setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override", "--"};
    }
    command.push_back(VelmoBinary());
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + command.front());
    }

    RunResult result;
    std::size_t input_written = 0;
    int input_fd = in[1];
    if (options.standard_input.empty()) {
        ::close(input_fd);
        input_fd = -1;
    }
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        std::array<pollfd, 3> fds{
            {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input_fd, POLLOUT, 0}}};
        ::poll(fds.data(), input_fd >= 0 ? 3 : 2, -1);
        std::array<char, 4096> buffer{};
        auto drain = [&](int fd, std::string& into, bool& open, short revents) {
            if (!open || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                return;
            }
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count > 0) {
                into.append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                open = false;
            }
        };
        drain(out[0], result.standard_output, out_open, fds[0].revents);
        drain(err[0], result.standard_error, err_open, fds[1].revents);
        if (input_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t count = ::write(input_fd, options.standard_input.data() + input_written,
                                          options.standard_input.size() - input_written);
            if (count > 0) {
                input_written += static_cast<std::size_t>(count);
            }
            if (count < 0 || input_written == options.standard_input.size()) {
                ::close(input_fd);
                input_fd = -1;
            }
        }
    }
    if (input_fd >= 0) {
        ::close(input_fd);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(output.substr(start));
            break;
        }
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace velmo::test
