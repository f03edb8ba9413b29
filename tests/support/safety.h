// Helpers of the tests of the run's safety: the lines velmo writes about it, a backup that
// records what it is given, and work done in a process that is then killed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "machine/host/run_safety.h"
#include "support/fixtures.h"

namespace velmo::test {

// A file that takes the lines meant for standard error.
class Messages {
public:
    Messages() : file_(std::tmpfile()) {}
    ~Messages() { std::fclose(file_); }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    [[nodiscard]] std::FILE* get() const { return file_; }

    // Every line written so far, without its line feed.
    [[nodiscard]] std::vector<std::string> Lines() const {
        std::fflush(file_);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t count = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (count <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
            at += count;
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

private:
    std::FILE* file_;
};

// A backup that moves every journal it is given into its own directory, as the run's backup
// directory does, and records the call; or refuses them all.
class RecordingSink final : public BackupSink {
public:
    struct Taken {
        std::string object_path;
        BackupKind kind;
        std::string journal_path;
        Digest before;
        Digest after;
        std::filesystem::path kept;  // where the journal is now
    };

    explicit RecordingSink(std::filesystem::path directory) : directory_(std::move(directory)) {
        std::filesystem::create_directories(directory_);
    }

    Status SaveFile(const std::string& /*host_path*/, int /*original_fd*/, const Digest& /*before*/,
                    const Digest& /*after*/) override {
        return Status::Failure(dos_general_failure);
    }

    Status TakeJournal(const std::string& object_path, BackupKind kind,
                       const std::string& journal_path, const Digest& before,
                       const Digest& after) override {
        if (refuse) {
            return Status::Failure(dos_general_failure);
        }
        const std::filesystem::path kept = directory_ / ("journal-" + std::to_string(taken.size()));
        std::filesystem::rename(journal_path, kept);
        taken.push_back(Taken{object_path, kind, journal_path, before, after, kept});
        return {};
    }

    bool refuse = false;
    std::vector<Taken> taken;

private:
    std::filesystem::path directory_;
};

// Runs `work` in a child process, which is killed (SIGKILL) as soon as `work` returns true, as
// a run killed at that moment would be. True when the child died so; false when `work`
// returned false (it found something wrong) or the child ended otherwise.
inline bool KilledAfter(const std::function<bool()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (work()) {
            ::raise(SIGKILL);
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A file's modification time in nanoseconds.
inline long long ModifiedNs(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

}  // namespace velmo::test
