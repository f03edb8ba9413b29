#include "support/run_velmo.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/run_tool.h"

extern char** environ;

namespace velmo::test {

namespace {

std::string NameOf(const std::string& word) {
    return word.substr(0, word.find('='));
}

// A state home for every run of the tests that names none, made once per test process and
// removed at its end: no test run keeps backups under the real home.
const std::string& TestStateHome() {
    // The initialiser runs once, on first use, so a process that never needs the directory does
    // not create it.
    static const std::string home = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmo-state-XXXXXX").string();
        // mkdtemp replaces the X's in place; afterwards `pattern` holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // atexit takes a plain function, which cannot capture, so the name is static. It is
        // constructed before the handler is registered and therefore still exists when the handler
        // runs.
        static const std::string removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return pattern;
    }();
    return home;
}

}  // namespace

std::string VelmoBinary() {
#ifdef VELMO_BINARY
    return VELMO_BINARY;
#else
    return "velmo";
#endif
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
    const auto name_of = [](const std::string& word) { return word.substr(0, word.find('=')); };
    std::vector<std::string> environment;
    // An inherited variable is left out if a change names it: A=1 with the change A=2 yields only
    // A=2.
    for (char** word = environ; *word != nullptr; ++word) {
        const std::string variable = *word;
        bool replaced = false;
        for (const std::string& change : changes) {
            replaced = replaced || name_of(change) == name_of(variable);
        }
        if (!replaced) {
            environment.push_back(variable);
        }
    }
    environment.insert(environment.end(), changes.begin(), changes.end());
    return environment;
}

std::vector<std::string> VelmoCommand(const std::vector<std::string>& arguments,
                                      const RunOptions& options) {
    std::vector<std::string> command;
    if (!options.working_directory.empty()) {
        command = {"/usr/bin/env", "-C", options.working_directory};
    }
    if (options.drop_read_search) {
        command.insert(command.end(),
                       {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                        "--bounding-set=-dac_override,-dac_read_search", "--"});
    } else if (options.drop_dac_override) {
        command.insert(command.end(), {"/usr/bin/setpriv", "--inh-caps=-dac_override",
                                       "--bounding-set=-dac_override", "--"});
    } else if (options.effective_user_nobody) {
        command.insert(command.end(), {"/usr/bin/setpriv", "--ruid=0", "--euid=65534", "--"});
    }
    command.push_back(VelmoBinary());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::string> VelmoEnvironment(const RunOptions& options) {
    std::vector<std::string> environment = options.environment;
    // Only the caller's own list is examined. An XDG_STATE_HOME inherited by the test process does
    // not count and is replaced.
    const bool names_state_home =
        std::any_of(environment.begin(), environment.end(),
                    [](const std::string& word) { return NameOf(word) == "XDG_STATE_HOME"; });
    if (!names_state_home) {
        environment.push_back("XDG_STATE_HOME=" + TestStateHome());
    }
    return EnvironmentWith(environment);
}

RunResult RunVelmo(const std::vector<std::string>& arguments, const RunOptions& options) {
    ToolOptions tool;
    tool.standard_input = options.standard_input;
    tool.environment = VelmoEnvironment(options);
    const ToolResult ran = RunTool(VelmoCommand(arguments, options), tool);
    return RunResult{ran.exit_code, ran.standard_output, ran.standard_error};
}

std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b". Empty output gives no lines.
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
