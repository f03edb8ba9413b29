// Runs a program without a shell and collects what it wrote: the tools the tests hold velmo
// against, and velmo itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::test {

struct ToolResult {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

struct ToolOptions {
    // Written to the tool's standard input; without it the tool reads /dev/null.
    std::string standard_input{};
    // The tool's whole environment, NAME=VALUE; the caller's environment when absent.
    std::optional<std::vector<std::string>> environment{};
    // When set, this file is descriptor 3 of the tool: read-write when it can be, else read-only.
    std::filesystem::path descriptor_3{};
};

// Runs the command (the program is looked up in PATH, then /usr/sbin and /sbin) and collects
// what it wrote. Throws std::runtime_error only when it cannot be started.
ToolResult RunTool(const std::vector<std::string>& command, const ToolOptions& options = {});
// Like RunTool, and a non-zero exit code throws std::runtime_error naming the command and
// quoting its standard error.
ToolResult RunToolOrThrow(const std::vector<std::string>& command, const ToolOptions& options = {});

}  // namespace velmo::test
