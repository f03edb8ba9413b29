// Test fixtures: temporary folders, files, and runs of the real velmo binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmo::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
void WriteFile(const std::filesystem::path& path, const std::string& text);
Bytes ReadFile(const std::filesystem::path& path);

// A small clean COM program: it writes a greeting through DOS and ends.
Bytes CleanComProgram(const std::string& greeting);
// A small clean MZ program with the same behaviour.
Bytes CleanExeProgram(const std::string& greeting);

// Makes a sample drive folder: a few clean programs in a small tree.
void MakeSampleFolder(const std::filesystem::path& root);

}  // namespace velmo::test
