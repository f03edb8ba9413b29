// Runs the real velmo binary with arguments and standard input, and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace velmo::test {

struct RunResult {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

struct RunOptions {
    std::string standard_input{};
    // Run without the capability that lets root write files it has no permission for.
    bool drop_dac_override = false;
    // And without the one that lets root read and list every file and directory.
    bool drop_read_search = false;
    // With the effective user nobody while the real user stays root: a check by access() then
    // answers for root, and an open for nobody.
    bool effective_user_nobody = false;
    // NAME=VALUE words added to the caller's environment, each replacing a variable of its name.
    // Without XDG_STATE_HOME here, the run gets a temporary state home shared by the test
    // process, so that its backups never go to the real home.
    std::vector<std::string> environment{};
    // The folder velmo runs in (empty: the caller's).
    std::string working_directory{};
};

// The caller's environment with `changes` (NAME=VALUE words) put in: each replaces the
// variable of its name, or is added.
[[nodiscard]] std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// The command that runs velmo with the arguments as the options ask (without a capability of
// root's, through setpriv), and its whole environment: the caller's with the options' words,
// and a temporary state home when they name none.
[[nodiscard]] std::vector<std::string> VelmoCommand(const std::vector<std::string>& arguments,
                                                    const RunOptions& options);
[[nodiscard]] std::vector<std::string> VelmoEnvironment(const RunOptions& options);

// The path of the velmo binary under test.
[[nodiscard]] std::string VelmoBinary();

RunResult RunVelmo(const std::vector<std::string>& arguments, const RunOptions& options = {});

// Splits output into lines (the line feeds removed).
[[nodiscard]] std::vector<std::string> Lines(const std::string& output);

}  // namespace velmo::test
