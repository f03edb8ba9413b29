// The real binary in a real terminal: a tmux pane of 80×25 runs velmo in a shell that records
// the exit code and the terminal settings before and after; the screen is read back from tmux
// and keys are typed through it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "machine/cp437.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_velmo.h"

extern char** environ;

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view start_prompt = "Pressione <Enter> para Comecar.";
constexpr std::string_view repeat_prompt =
    "Outro(s) disco(s) na(s) mesma(s) unidade(s) ? (Enter/Esc)";
constexpr std::string_view drive_header = "Unidade: (e:)";
constexpr std::string_view walk_stopped = "< Procura Interrompida pelo Usuario.. >";
constexpr std::string_view open_error = "ERRO Leitura Arquivo[";

// Generous: a sanitizer build under load is slow, and a poll ends as soon as it succeeds.
constexpr auto poll_limit = std::chrono::seconds(20);
constexpr auto poll_interval = std::chrono::milliseconds(10);

struct ToolResult {
    int exit_code = -1;
    std::string output;
};

// Runs a program with arguments (no shell), collecting its standard output.
ToolResult RunTool(const std::vector<std::string>& arguments) {
    std::array<int, 2> out{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // A tmux of the test's own session must not take these commands as nested ones.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with("TMUX=") && !variable.starts_with("TMUX_PANE=")) {
            environment.emplace_back(variable);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ToolResult result;
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(out[0], buffer.data(), buffer.size());
        if (count > 0) {
            result.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool HaveTmux() {
    return RunTool({"tmux", "-V"}).exit_code == 0;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> WithoutTrailingEmptyLines(std::vector<std::string> lines) {
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int CountLines(const std::vector<std::string>& lines, std::string_view line) {
    int count = 0;
    for (const std::string& each : lines) {
        count += each == line ? 1 : 0;
    }
    return count;
}

// The words of "stty -a": a setting shows as "echo" when on and as "-echo" when off.
std::vector<std::string> SttyWords(const std::string& stty) {
    std::vector<std::string> words;
    std::istringstream in(stty);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

bool HasWord(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

struct Cursor {
    int column = 0;  // 0-based, as tmux counts
    int row = 0;
};

// One tmux server on a private socket, with one 80×25 pane that runs velmo once.
class VelmoInTmux {
public:
    VelmoInTmux(const TempDir& dir, const std::vector<std::string>& arguments,
                const std::string& columns = "80", const std::string& rows = "25")
        : dir_(dir) {
        WriteFile(dir_ / "tmux.conf", std::string("set -g status off\n"
                                                  "set -g history-limit 10000\n"
                                                  "set -g remain-on-exit on\n"));
        std::string command = Quoted(VelmoBinary());
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        const std::string dir_text = Quoted(dir_.path().string());
        // velmo starts only once the test has said so, so that nothing it writes is missed.
        WriteFile(dir_ / "run.sh", "cd " + dir_text +
                                       "\n"
                                       "ulimit -c 0\n"
                                       "stty -a > stty-before.txt\n"
                                       "while [ ! -e go ]; do sleep 0.01; done\n" +
                                       command +
                                       "\n"
                                       "code=$?\n"
                                       "stty -a > stty-after.txt\n"
                                       "echo $code > exit.tmp && mv exit.tmp exit.txt\n"
                                       "exec sleep 3600\n");
        const ToolResult started = Tmux(
            {"new-session", "-d", "-x", columns, "-y", rows, "sh " + (dir_ / "run.sh").string()});
        started_ = started.exit_code == 0;
    }

    ~VelmoInTmux() { (void)Tmux({"kill-server"}); }

    VelmoInTmux(const VelmoInTmux&) = delete;
    VelmoInTmux& operator=(const VelmoInTmux&) = delete;

    [[nodiscard]] bool started() const { return started_; }

    ToolResult Tmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"tmux", "-u", "-S", (dir_ / "tmux.sock").string(),
                                             "-f", (dir_ / "tmux.conf").string()});
        return RunTool(arguments);
    }

    // Starts velmo; with a raw log, everything it writes is also kept as bytes.
    void Go(bool keep_raw_output = false) {
        if (keep_raw_output) {
            Tmux({"pipe-pane", "-O", "cat > " + Quoted((dir_ / "raw.out").string())});
        }
        WriteFile(dir_ / "go", std::string());
    }

    [[nodiscard]] std::string PaneSize() const {
        return Tmux({"display-message", "-p", "#{pane_width}x#{pane_height}"}).output;
    }

    // The 25 rows of the pane, trailing blanks trimmed.
    [[nodiscard]] std::vector<std::string> Screen() const {
        return Lines(Tmux({"capture-pane", "-p"}).output);
    }

    // Everything the pane has shown: the rows scrolled off the top, then the screen.
    [[nodiscard]] std::vector<std::string> Transcript() const {
        return WithoutTrailingEmptyLines(Lines(Tmux({"capture-pane", "-p", "-S", "-"}).output));
    }

    [[nodiscard]] Cursor CursorPosition() const {
        std::istringstream in(Tmux({"display-message", "-p", "#{cursor_x} #{cursor_y}"}).output);
        Cursor cursor;
        in >> cursor.column >> cursor.row;
        return cursor;
    }

    [[nodiscard]] std::string PaneTty() const {
        std::string tty = Tmux({"display-message", "-p", "#{pane_tty}"}).output;
        while (!tty.empty() && tty.back() == '\n') {
            tty.pop_back();
        }
        return tty;
    }

    void SendKeys(const std::vector<std::string>& keys) const {
        std::vector<std::string> arguments = {"send-keys"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        Tmux(arguments);
    }

    // True as soon as the condition holds; false when it still does not after the limit.
    static bool PollUntil(const std::function<bool()>& condition) {
        const auto give_up = std::chrono::steady_clock::now() + poll_limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(poll_interval);
        }
        return true;
    }

    // Waits until the prompt has been written for the nth time and the cursor waits at the
    // start of the row under it.
    [[nodiscard]] bool WaitForPrompt(std::string_view prompt, int nth) const {
        return PollUntil([&] {
            const Cursor cursor = CursorPosition();
            if (cursor.column != 0 || cursor.row < 1) {
                return false;
            }
            const std::vector<std::string> screen = Screen();
            if (static_cast<std::size_t>(cursor.row) >= screen.size() ||
                screen[static_cast<std::size_t>(cursor.row - 1)] != prompt) {
                return false;
            }
            return CountLines(Transcript(), std::string(prompt)) == nth;
        });
    }

    // The exit code that the shell saw, once velmo has ended.
    [[nodiscard]] std::optional<int> WaitForExit() const {
        std::optional<int> code;
        PollUntil([&] {
            const std::string text = ReadText(dir_ / "exit.txt");
            if (text.empty()) {
                return false;
            }
            code = std::stoi(text);
            return true;
        });
        return code;
    }

    [[nodiscard]] std::string SttyBefore() const { return ReadText(dir_ / "stty-before.txt"); }
    [[nodiscard]] std::string SttyAfter() const { return ReadText(dir_ / "stty-after.txt"); }

    // What velmo wrote, once it holds the text (pipe-pane hands it on a little later).
    [[nodiscard]] std::string RawOutput(std::string_view last_text) const {
        std::string raw;
        PollUntil([&] {
            raw = ReadText(dir_ / "raw.out");
            return raw.find(last_text) != std::string::npos;
        });
        return raw;
    }

private:
    const TempDir& dir_;
    bool started_ = false;
};

// The terminal is as it was before velmo ran, and in the usual cooked mode.
void ExpectTerminalPutBack(const VelmoInTmux& tmux) {
    const std::string before = tmux.SttyBefore();
    const std::string after = tmux.SttyAfter();
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after, before);
    const std::vector<std::string> words = SttyWords(after);
    for (const char* setting : {"icanon", "echo", "isig", "icrnl", "ixon", "opost"}) {
        EXPECT_TRUE(HasWord(words, setting)) << setting << " is off after the run:\n" << after;
    }
}

// The rows from the nth drive header (1-based) up to the next one, without the empty rows
// that lead to it.
std::vector<std::string> Pass(const std::vector<std::string>& transcript, int nth) {
    std::vector<std::string> rows;
    int seen = 0;
    for (const std::string& row : transcript) {
        if (row == drive_header) {
            ++seen;
        }
        if (seen == nth) {
            rows.push_back(row);
        }
    }
    return WithoutTrailingEmptyLines(rows);
}

// The landmark rows of a run, in order: drive headers, interruptions and repeat prompts.
std::vector<std::string> Landmarks(const std::vector<std::string>& transcript) {
    std::vector<std::string> landmarks;
    for (const std::string& row : transcript) {
        if (row == drive_header || row == walk_stopped || row == repeat_prompt) {
            landmarks.push_back(row);
        }
    }
    return landmarks;
}

class TerminalTest : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveTmux()) {
            GTEST_SKIP() << "tmux is not installed";
        }
        fs::create_directories(drive_.path());
    }

    // Starts velmo on drive E: (the test's folder) in a fresh pane.
    std::unique_ptr<VelmoInTmux> Start(std::vector<std::string> options = {},
                                       bool keep_raw_output = false) {
        options.insert(options.end(), {"--folder", "E=" + drive_.path().string(), "e:"});
        auto tmux = std::make_unique<VelmoInTmux>(dir_, options);
        EXPECT_TRUE(tmux->started());
        EXPECT_EQ(tmux->PaneSize(), "80x25\n");
        tmux->Go(keep_raw_output);
        return tmux;
    }

    // A root whose first entry is a file, a directory entry named like a program in the root
    // (it cannot be opened, so its error line stays on the screen), and one in a subdirectory.
    void MakeTreeWithMarkers() {
        WriteFile(drive_ / "a.com", CleanComProgram("Primeiro"));
        fs::create_directories(drive_ / "sub" / "deep.exe");
        WriteFile(drive_ / "sub" / "b.com", CleanComProgram("Segundo"));
        fs::create_directories(drive_ / "zzz.exe");
    }

    TempDir dir_;
    TempDir drive_;
};

#define ASSERT_PROMPT(tmux, prompt, nth)                                       \
    ASSERT_TRUE((tmux).WaitForPrompt((prompt), (nth)))                         \
        << "waiting for prompt " << (nth) << ": " << (prompt) << "\nscreen:\n" \
        << Joined((tmux).Transcript())

// The process of the pane's shell that runs velmo, once it is running.
std::optional<pid_t> VelmoProcess(const VelmoInTmux& tmux) {
    const std::string shell = tmux.Tmux({"display-message", "-p", "#{pane_pid}"}).output;
    if (shell.empty()) {
        return std::nullopt;
    }
    const int shell_pid = std::stoi(shell);
    const std::string children = ReadText("/proc/" + std::to_string(shell_pid) + "/task/" +
                                          std::to_string(shell_pid) + "/children");
    std::istringstream in(children);
    pid_t child = 0;
    std::error_code error;
    const fs::path binary = fs::canonical(VelmoBinary(), error);
    while (in >> child) {
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
        if (!error && exe == binary) {
            return child;
        }
    }
    return std::nullopt;
}

// --- Keys at the prompts ----------------------------------------------------------------------

struct StartKeyCase {
    const char* tmux_key;
    bool extended;  // a key without a character: 0, then its scan code waits
};

void PrintTo(const StartKeyCase& c, std::ostream* out) {
    *out << c.tmux_key;
}

class StartKeyTest : public TerminalTest, public testing::WithParamInterface<StartKeyCase> {};

// Any key but Esc at the start prompt starts a pass. A function or cursor key reads as 0 and
// leaves its scan code waiting: the walk stops at its first poll and the repeat prompt takes
// the scan code as its answer, so a second pass follows at once.
TEST_P(StartKeyTest, StartsAPass) {
    MakeSampleFolder(drive_.path());
    auto tmux = Start();
    ASSERT_PROMPT(*tmux, start_prompt, 1);
    tmux->SendKeys({GetParam().tmux_key});
    const int prompts = GetParam().extended ? 2 : 1;
    ASSERT_PROMPT(*tmux, repeat_prompt, prompts);
    tmux->SendKeys({"Escape"});
    EXPECT_EQ(tmux->WaitForExit(), 0);

    const std::vector<std::string> transcript = tmux->Transcript();
    std::vector<std::string> expected;
    if (GetParam().extended) {
        expected = {std::string(drive_header), std::string(walk_stopped),
                    std::string(repeat_prompt)};
    }
    expected.insert(expected.end(), {std::string(drive_header), std::string(repeat_prompt)});
    EXPECT_EQ(Landmarks(transcript), expected) << Joined(transcript);
    ExpectTerminalPutBack(*tmux);
}

INSTANTIATE_TEST_SUITE_P(Keys, StartKeyTest,
                         testing::Values(StartKeyCase{"F1", true}, StartKeyCase{"F5", true},
                                         StartKeyCase{"F10", true}, StartKeyCase{"F12", true},
                                         StartKeyCase{"Up", true}, StartKeyCase{"Home", true},
                                         StartKeyCase{"DC", true}, StartKeyCase{"Enter", false},
                                         StartKeyCase{"x", false}, StartKeyCase{"\xc3\xa7", false}),
                         [](const testing::TestParamInfo<StartKeyCase>& info) {
                             const std::string key = info.param.tmux_key;
                             return key == "\xc3\xa7" ? std::string("CCedilla") : key;
                         });

struct EscCase {
    const char* what;
    int passes;  // passes started with Enter before Esc is pressed
};

TEST_F(TerminalTest, EscAtAPromptEndsWithExitCodeZeroAndTheTerminalPutBack) {
    MakeSampleFolder(drive_.path());
    const EscCase cases[] = {{"at the start prompt", 0},
                             {"at the repeat prompt", 1},
                             {"at the second repeat prompt", 2}};
    for (const EscCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> options = {"--folder", "E=" + drive_.path().string(), "e:"};
        VelmoInTmux tmux(dir, options);
        ASSERT_TRUE(tmux.started());
        tmux.Go();
        ASSERT_PROMPT(tmux, start_prompt, 1);
        for (int pass = 1; pass <= c.passes; ++pass) {
            tmux.SendKeys({"Enter"});
            ASSERT_PROMPT(tmux, repeat_prompt, pass);
            if (pass == 1) {
                // While velmo waits for a key the terminal is raw: no echo, no line editing,
                // no signals from the keyboard; output is processed as before.
                const ToolResult stty = RunTool({"stty", "-a", "-F", tmux.PaneTty()});
                const std::vector<std::string> words = SttyWords(stty.output);
                for (const char* setting : {"-icanon", "-echo", "-isig", "-icrnl", "-ixon"}) {
                    EXPECT_TRUE(HasWord(words, setting)) << setting << "\n" << stty.output;
                }
                EXPECT_TRUE(HasWord(words, "opost")) << stty.output;
            }
        }
        tmux.SendKeys({"Escape"});
        EXPECT_EQ(tmux.WaitForExit(), 0);
        const std::vector<std::string> transcript = tmux.Transcript();
        EXPECT_EQ(CountLines(transcript, std::string(drive_header)), c.passes)
            << Joined(transcript);
        // The program ends without writing anything more after the prompt.
        const std::string_view last_prompt = c.passes == 0 ? start_prompt : repeat_prompt;
        ASSERT_FALSE(transcript.empty());
        EXPECT_EQ(transcript.back(), last_prompt) << Joined(transcript);
        ExpectTerminalPutBack(tmux);
    }
}

struct BreakCase {
    const char* what;
    bool at_repeat_prompt;
    bool by_signal;  // SIGINT from elsewhere instead of the key
};

TEST_F(TerminalTest, CtrlCAtAPromptEndsWithCaretCAndExitCode255) {
    MakeSampleFolder(drive_.path());
    const BreakCase cases[] = {
        {"Ctrl-C at the start prompt", false, false},
        {"Ctrl-C at the repeat prompt", true, false},
        {"SIGINT at the start prompt", false, true},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        VelmoInTmux tmux(dir, {"--folder", "E=" + drive_.path().string(), "e:"});
        ASSERT_TRUE(tmux.started());
        tmux.Go();
        ASSERT_PROMPT(tmux, start_prompt, 1);
        std::string_view prompt = start_prompt;
        if (c.at_repeat_prompt) {
            tmux.SendKeys({"Enter"});
            ASSERT_PROMPT(tmux, repeat_prompt, 1);
            prompt = repeat_prompt;
        }
        if (c.by_signal) {
            const std::optional<pid_t> velmo = VelmoProcess(tmux);
            ASSERT_TRUE(velmo.has_value());
            ASSERT_EQ(::kill(*velmo, SIGINT), 0);
        } else {
            tmux.SendKeys({"C-c"});
        }
        EXPECT_EQ(tmux.WaitForExit(), 255);
        const std::vector<std::string> transcript = tmux.Transcript();
        ASSERT_GE(transcript.size(), 2U);
        // "^C" on the row under the prompt, and nothing after it.
        EXPECT_EQ(transcript[transcript.size() - 2], prompt) << Joined(transcript);
        EXPECT_EQ(transcript.back(), "^C") << Joined(transcript);
        const Cursor cursor = tmux.CursorPosition();
        const std::vector<std::string> screen = tmux.Screen();
        ASSERT_GE(cursor.row, 1);
        EXPECT_EQ(screen[static_cast<std::size_t>(cursor.row - 1)], "^C");
        EXPECT_EQ(cursor.column, 0);
        ExpectTerminalPutBack(tmux);
    }
}

// Without keys: Enter at the start prompt, Esc at the repeat prompt, nothing typed is read.
TEST_F(TerminalTest, BatchRunsOnePassWithoutAKey) {
    MakeSampleFolder(drive_.path());
    auto tmux = Start({"--batch"});
    EXPECT_EQ(tmux->WaitForExit(), 0);
    const std::vector<std::string> transcript = tmux->Transcript();
    EXPECT_EQ(Landmarks(transcript),
              (std::vector<std::string>{std::string(drive_header), std::string(repeat_prompt)}))
        << Joined(transcript);
    EXPECT_TRUE(Contains(transcript, start_prompt));
    ExpectTerminalPutBack(*tmux);
}

// --- A key during the file walk ---------------------------------------------------------------

struct TypeAheadCase {
    const char* tmux_key;
    bool second_pass;
};

void PrintTo(const TypeAheadCase& c, std::ostream* out) {
    *out << c.tmux_key;
}

class TypeAheadTest : public TerminalTest, public testing::WithParamInterface<TypeAheadCase> {};

// Enter and a second key typed together at the start prompt: Enter starts the pass, and the
// second key is waiting when the walk first polls the keyboard, after the root's candidates.
// The walk stops there; the repeat prompt takes the key as its answer.
TEST_P(TypeAheadTest, KeyWaitingStopsTheWalkAfterTheRootsCandidates) {
    MakeTreeWithMarkers();
    auto tmux = Start();
    ASSERT_PROMPT(*tmux, start_prompt, 1);
    tmux->SendKeys({"Enter", GetParam().tmux_key});
    if (GetParam().second_pass) {
        ASSERT_PROMPT(*tmux, repeat_prompt, 2);
        tmux->SendKeys({"Escape"});
    }
    EXPECT_EQ(tmux->WaitForExit(), 0);

    const std::vector<std::string> transcript = tmux->Transcript();
    SCOPED_TRACE(Joined(transcript));
    const std::vector<std::string> first = Pass(transcript, 1);
    const std::string root_error = std::string(open_error) + "E:\\ZZZ.EXE]";
    const auto files_heading =
        std::find(first.begin(), first.end(), "3- ARQUIVOS_: Aguarde Verificando..");
    ASSERT_NE(files_heading, first.end());
    const std::vector<std::string> files(files_heading + 1, first.end());
    ASSERT_EQ(files.size(), 6U);
    // The root's candidate that cannot be opened kept its line; the message replaced the
    // wiped progress line right under it.
    EXPECT_TRUE(files[0].starts_with("E:\\ZZZ.EXE......")) << files[0];
    EXPECT_NE(files[0].find(root_error), std::string::npos) << files[0];
    EXPECT_EQ(files[1], walk_stopped);
    EXPECT_EQ(files[2], "");
    EXPECT_EQ(files[3], "Encontrado:[ 0 ] Contaminado(s).");
    EXPECT_EQ(files[4], "");
    EXPECT_EQ(files[5], repeat_prompt);
    // The subdirectory was never entered.
    EXPECT_FALSE(Contains(first, "E:\\SUB\\"));

    const std::vector<std::string> second = Pass(transcript, 2);
    if (GetParam().second_pass) {
        EXPECT_TRUE(Contains(second, root_error));
        EXPECT_TRUE(Contains(second, std::string(open_error) + "E:\\SUB\\DEEP.EXE]"));
        EXPECT_FALSE(Contains(second, walk_stopped));
        EXPECT_EQ(second.back(), repeat_prompt);
    } else {
        // Esc stopped the walk and then ended the program at the repeat prompt.
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(transcript.back(), repeat_prompt);
    }
    ExpectTerminalPutBack(*tmux);
}

INSTANTIATE_TEST_SUITE_P(Keys, TypeAheadTest,
                         testing::Values(TypeAheadCase{"x", true}, TypeAheadCase{"Enter", true},
                                         TypeAheadCase{"Escape", false}),
                         [](const testing::TestParamInfo<TypeAheadCase>& info) {
                             return std::string(info.param.tmux_key);
                         });

// --- What the terminal shows ------------------------------------------------------------------

// A tree whose report wraps at column 80 and scrolls well past one screen.
void MakeLongReportTree(const fs::path& root) {
    WriteFile(root / "a.com", CleanComProgram("Primeiro"));
    for (int index = 0; index < 8; ++index) {
        fs::create_directories(root / ("d" + std::to_string(index) + ".exe"));
    }
    // "E:\SUB\DEEP.EXE\." makes an error line of exactly 80 characters, "..\" one of 81.
    fs::create_directories(root / "sub" / "deep.exe");
    WriteFile(root / "sub" / "x.sys", CleanComProgram("Controlador"));
}

struct PaneSize {
    const char* columns;
    const char* rows;
};

void PrintTo(const PaneSize& size, std::ostream* out) {
    *out << size.columns << "x" << size.rows;
}

class PaneSizeTest : public TerminalTest, public testing::WithParamInterface<PaneSize> {};

// The terminal rendering (UTF-8, cursor motion, wraps, scrolling) must show the same rows as
// the plain log of the same run writes: in a pane of the screen's own size, and in a larger
// one, where only the screen's 80×25 are used.
TEST_P(PaneSizeTest, TerminalShowsTheRowsThePlainLogRecords) {
    MakeLongReportTree(drive_.path());
    TempDir dir;
    auto tmux = std::make_unique<VelmoInTmux>(
        dir, std::vector<std::string>{"--folder", "E=" + drive_.path().string(), "e:"},
        GetParam().columns, GetParam().rows);
    ASSERT_TRUE(tmux->started());
    tmux->Go();
    ASSERT_PROMPT(*tmux, start_prompt, 1);
    tmux->SendKeys({"Enter"});
    ASSERT_PROMPT(*tmux, repeat_prompt, 1);
    tmux->SendKeys({"Enter"});
    ASSERT_PROMPT(*tmux, repeat_prompt, 2);
    tmux->SendKeys({"Escape"});
    ASSERT_EQ(tmux->WaitForExit(), 0);
    const std::vector<std::string> shown = tmux->Transcript();

    const RunResult plain =
        RunVelmo({"--console", "plain", "--folder", "E=" + drive_.path().string(), "e:"},
                 RunOptions{"\r\r\x1b", false});
    ASSERT_EQ(plain.exit_code, 0) << plain.standard_error;
    const std::vector<std::string> logged = WithoutTrailingEmptyLines(Lines(plain.standard_output));
    ASSERT_GT(logged.size(), 50U) << "the report should scroll";
    EXPECT_EQ(shown, logged);
    // The box of the banner shows as box drawing.
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown[0].starts_with("\xE2\x94\x8C\xE2\x94\x80")) << shown[0];
}

INSTANTIATE_TEST_SUITE_P(Panes, PaneSizeTest,
                         testing::Values(PaneSize{"80", "25"}, PaneSize{"120", "50"}),
                         [](const testing::TestParamInfo<PaneSize>& info) {
                             return std::string(info.param.columns) + "x" + info.param.rows;
                         });

struct ModeCase {
    const char* what;
    std::vector<std::string> options;
    std::string banner_start;   // the first bytes after clear screen and home
    std::string foreign_bytes;  // bytes that must not occur
};

// What goes to the terminal: clear screen and home, then the banner in UTF-8 or in code page
// 437 bytes; keys work the same in both.
TEST_F(TerminalTest, ConsoleModesSendTheirOwnBytes) {
    const ModeCase cases[] = {
        {"terminal, the default", {}, "\x1b[2J\x1b[H\xE2\x94\x8C\xE2\x94\x80", "\xDA\xC4"},
        {"terminal",
         {"--console", "terminal"},
         "\x1b[2J\x1b[H\xE2\x94\x8C\xE2\x94\x80",
         "\xDA\xC4"},
        {"code page 437", {"--console", "cp437"}, "\x1b[2J\x1b[H\xDA\xC4\xC4", "\xE2\x94"},
    };
    MakeSampleFolder(drive_.path());
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--folder", "E=" + drive_.path().string(), "e:"});
        VelmoInTmux tmux(dir, options);
        ASSERT_TRUE(tmux.started());
        tmux.Go(true);
        ASSERT_PROMPT(tmux, start_prompt, 1);
        // The banner's eight rows, an empty row and the prompt: the cursor is on row 11.
        const Cursor cursor = tmux.CursorPosition();
        EXPECT_EQ(cursor.row, 10);
        EXPECT_EQ(cursor.column, 0);
        tmux.SendKeys({"Enter"});
        ASSERT_PROMPT(tmux, repeat_prompt, 1);
        tmux.SendKeys({"Escape"});
        EXPECT_EQ(tmux.WaitForExit(), 0);
        const std::string raw = tmux.RawOutput(repeat_prompt);
        EXPECT_TRUE(raw.starts_with(c.banner_start)) << testing::PrintToString(raw.substr(0, 40));
        EXPECT_EQ(raw.find(c.foreign_bytes), std::string::npos);
        EXPECT_NE(raw.find("Contaminado(s)."), std::string::npos);
        ExpectTerminalPutBack(tmux);
    }
}

// A signal that ends the program still puts the terminal back; SIGABRT is also how an
// unhandled C++ exception ends it.
TEST_F(TerminalTest, EndingSignalPutsTheTerminalBack) {
    MakeSampleFolder(drive_.path());
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
        SCOPED_TRACE(::strsignal(signal_number));
        TempDir dir;
        VelmoInTmux tmux(dir, {"--folder", "E=" + drive_.path().string(), "e:"});
        ASSERT_TRUE(tmux.started());
        tmux.Go();
        ASSERT_PROMPT(tmux, start_prompt, 1);
        const std::optional<pid_t> velmo = VelmoProcess(tmux);
        ASSERT_TRUE(velmo.has_value());
        ASSERT_EQ(::kill(*velmo, signal_number), 0);
        EXPECT_EQ(tmux.WaitForExit(), 128 + signal_number);
        ExpectTerminalPutBack(tmux);
    }
}

// A crash (SIGBUS from a file cut short under a mapping, SIGSEGV) puts the terminal back too,
// and the program still dies of it.
TEST_F(TerminalTest, ACrashPutsTheTerminalBackAndStillEndsTheProgramByItsSignal) {
    MakeSampleFolder(drive_.path());
    for (const int signal_number : {SIGBUS, SIGSEGV}) {
        SCOPED_TRACE(::strsignal(signal_number));
        TempDir dir;
        VelmoInTmux tmux(dir, {"--folder", "E=" + drive_.path().string(), "e:"});
        ASSERT_TRUE(tmux.started());
        tmux.Go();
        ASSERT_PROMPT(tmux, start_prompt, 1);
        const std::optional<pid_t> velmo = VelmoProcess(tmux);
        ASSERT_TRUE(velmo.has_value());
        ASSERT_EQ(::kill(*velmo, signal_number), 0);
        EXPECT_EQ(tmux.WaitForExit(), 128 + signal_number);
        ExpectTerminalPutBack(tmux);
    }
}

// A terminal smaller than the screen is told once, and the run goes on to its end.
TEST_F(TerminalTest, ATerminalSmallerThanTheScreenGetsOneLine) {
    MakeSampleFolder(drive_.path());
    VelmoInTmux tmux(dir_, {"--batch", "--folder", "E=" + drive_.path().string(), "e:"}, "60",
                     "20");
    ASSERT_TRUE(tmux.started());
    tmux.Go();
    EXPECT_EQ(tmux.WaitForExit(), 0);
    const std::vector<std::string> transcript = tmux.Transcript();
    int told = 0;
    for (const std::string& row : transcript) {
        told += row.find("velmo: the terminal has 60 columns and 20 rows") == 0 ? 1 : 0;
    }
    EXPECT_EQ(told, 1) << Joined(transcript);
    ExpectTerminalPutBack(tmux);
}

// An interactive shell with job control in its own 80×25 pane, where commands are typed.
class ShellInTmux {
public:
    explicit ShellInTmux(const TempDir& dir) : dir_(dir) {
        WriteFile(dir_ / "tmux.conf", std::string("set -g status off\n"));
        started_ = Tmux({"new-session", "-d", "-x", "80", "-y", "25",
                         "env PS1='$ ' bash --norc --noprofile -i"})
                       .exit_code == 0;
    }
    ~ShellInTmux() { (void)Tmux({"kill-server"}); }
    ShellInTmux(const ShellInTmux&) = delete;
    ShellInTmux& operator=(const ShellInTmux&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    ToolResult Tmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"tmux", "-u", "-S", (dir_ / "tmux.sock").string(),
                                             "-f", (dir_ / "tmux.conf").string()});
        return RunTool(arguments);
    }
    void Type(const std::string& line) const { (void)Tmux({"send-keys", "-l", line}); }
    void Key(const std::string& key) const { (void)Tmux({"send-keys", key}); }
    [[nodiscard]] std::vector<std::string> Screen() const {
        return Lines(Tmux({"capture-pane", "-p"}).output);
    }
    [[nodiscard]] bool WaitForText(std::string_view text) const {
        return VelmoInTmux::PollUntil([&] { return Contains(Screen(), text); });
    }
    [[nodiscard]] bool WaitForFile(const fs::path& path) const {
        return VelmoInTmux::PollUntil([&] { return fs::exists(path); });
    }

private:
    const TempDir& dir_;
    bool started_ = false;
};

// Ctrl-Z in the middle of a walk: back at the shell with the terminal in its cooked mode; fg
// takes the walk up again, and it ends with the screen and the exit code of a run that was
// never stopped.
TEST_F(TerminalTest, CtrlZInAWalkReturnsToTheShellAndFgCarriesOnToTheSameEnd) {
    if (RunTool({"bash", "--version"}).exit_code != 0) {
        GTEST_SKIP() << "bash is not installed";
    }
    // Enough files for the walk to be under way when the key comes.
    for (int d = 0; d < 40; ++d) {
        const fs::path directory = drive_ / ("D" + std::to_string(d));
        fs::create_directories(directory);
        for (int f = 0; f < 500; ++f) {
            WriteFile(directory / ("F" + std::to_string(f) + ".COM"), CleanComProgram("x"));
        }
    }
    const auto run = [this](const TempDir& dir, bool suspend) {
        ShellInTmux shell(dir);
        EXPECT_TRUE(shell.started());
        const std::string exit_file = (dir / "exit.txt").string();
        // One job: velmo and the shell that records its exit code stop and go on together.
        const std::string command = "XDG_STATE_HOME=" + Quoted((dir / "state").string()) + " " +
                                    Quoted(VelmoBinary()) +
                                    " --batch --folder E=" + Quoted(drive_.path().string()) +
                                    " e:; echo $? > " + Quoted(exit_file);
        shell.Type("sh -c " + Quoted(command));
        shell.Key("Enter");
        if (suspend) {
            EXPECT_TRUE(shell.WaitForText("3- ARQUIVOS_")) << Joined(shell.Screen());
            shell.Key("C-z");
            EXPECT_TRUE(shell.WaitForText("Stopped")) << Joined(shell.Screen());
            const fs::path stty = dir / "stty-stopped.txt";
            shell.Type("stty -a > " + Quoted(stty.string()));
            shell.Key("Enter");
            EXPECT_TRUE(shell.WaitForFile(stty));
            VelmoInTmux::PollUntil([&] { return !ReadText(stty).empty(); });
            const std::vector<std::string> words = SttyWords(ReadText(stty));
            for (const char* word : {"icanon", "echo", "isig", "icrnl", "ixon"}) {
                EXPECT_TRUE(HasWord(words, word)) << word << " is off while velmo is stopped";
            }
            EXPECT_FALSE(fs::exists(exit_file)) << "velmo ended instead of stopping";
            shell.Type("fg");
            shell.Key("Enter");
        }
        EXPECT_TRUE(shell.WaitForFile(exit_file));
        VelmoInTmux::PollUntil([&] { return !ReadText(exit_file).empty(); });
        // The shell's prompt comes back under velmo's last row.
        VelmoInTmux::PollUntil([&] {
            const std::vector<std::string> screen = shell.Screen();
            return !screen.empty() && WithoutTrailingEmptyLines(screen).back() == "$";
        });
        return std::pair(ReadText(exit_file), WithoutTrailingEmptyLines(shell.Screen()));
    };
    TempDir plain_dir;
    TempDir stopped_dir;
    const auto [plain_code, plain_screen] = run(plain_dir, false);
    const auto [stopped_code, stopped_screen] = run(stopped_dir, true);
    EXPECT_EQ(stopped_code, plain_code);
    EXPECT_EQ(stopped_screen, plain_screen) << "stopped:\n"
                                            << Joined(stopped_screen) << "uninterrupted:\n"
                                            << Joined(plain_screen);
}

// The state letter of a process from /proc (R, S, T, Z, ...); '?' when it is gone.
char ProcessState(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t closing = stat.rfind(')');
    return closing == std::string::npos || closing + 2 >= stat.size() ? '?' : stat[closing + 2];
}

// The processes whose parent is pid.
std::vector<pid_t> ChildProcesses(pid_t pid) {
    std::istringstream in(
        ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    pid_t child = 0;
    while (in >> child) {
        children.push_back(child);
    }
    return children;
}

// Ctrl-Z and fg, again and again, during a long --each run on a terminal: each Ctrl-Z stops the
// whole job (the run's own process and every worker, wherever each was: in an item or waiting
// for the next), each fg resumes all of it and no worker stops again after it while the run
// waits for it; Ctrl-C then ends the run with 255.
TEST_F(TerminalTest, CtrlZAndFgDuringAnEachRunStopAndResumeTheWholeRunEveryTime) {
    if (RunTool({"bash", "--version"}).exit_code != 0) {
        GTEST_SKIP() << "bash is not installed";
    }
    const fs::path image = dir_ / "a.img";
    MakeMkfsFloppyImage(image);
    // One image named again and again: its items run one after another, while the other workers
    // wait for items, and each takes a moment.
    std::string list;
    for (int i = 0; i < 200000; ++i) {
        list += image.string() + "\n";
    }
    WriteFile(dir_ / "many.lst", list);
    ShellInTmux shell(dir_);
    ASSERT_TRUE(shell.started());
    const fs::path shell_pid = dir_ / "sh.pid";
    const fs::path exit_file = dir_ / "exit.txt";
    // One job: velmo and the shell that records its exit code stop and go on together; the shell
    // outlives the Ctrl-C that ends velmo.
    const std::string command =
        "echo $$ > " + Quoted(shell_pid.string()) +
        "; trap : INT; XDG_STATE_HOME=" + Quoted((dir_ / "state").string()) + " " +
        Quoted(VelmoBinary()) + " --each --jobs 4 --dry-run --files-from " +
        Quoted((dir_ / "many.lst").string()) + " 2>/dev/null; echo $? > " +
        Quoted(exit_file.string());
    shell.Type("sh -c " + Quoted(command));
    shell.Key("Enter");
    ASSERT_TRUE(shell.WaitForFile(shell_pid));
    std::optional<pid_t> velmo;
    std::vector<pid_t> workers;
    ASSERT_TRUE(VelmoInTmux::PollUntil([&] {
        const std::string text = ReadText(shell_pid);
        if (text.empty()) {
            return false;
        }
        std::error_code error;
        const fs::path binary = fs::canonical(VelmoBinary(), error);
        for (const pid_t child : ChildProcesses(std::stoi(text))) {
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == binary) {
                velmo = child;
            }
        }
        workers = velmo ? ChildProcesses(*velmo) : std::vector<pid_t>{};
        return workers.size() == 4;
    })) << Joined(shell.Screen());
    std::vector<pid_t> run = workers;
    run.push_back(*velmo);
    const auto all_in = [&run](bool stopped) {
        return std::all_of(run.begin(), run.end(),
                           [stopped](pid_t pid) { return (ProcessState(pid) == 'T') == stopped; });
    };
    const auto states = [&run] {
        std::string text;
        for (const pid_t pid : run) {
            text += std::to_string(pid) + ":" + ProcessState(pid) + " ";
        }
        return text;
    };
    bool resumed = true;
    for (int round = 0; round < 30 && resumed; ++round) {
        SCOPED_TRACE(testing::Message() << "Ctrl-Z number " << round + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * (round % 7)));
        ASSERT_FALSE(fs::exists(exit_file)) << "the run ended before the test did";
        shell.Key("C-z");
        EXPECT_TRUE(VelmoInTmux::PollUntil([&] { return all_in(true); }))
            << "not every process stopped: " << states();
        shell.Type("fg");
        shell.Key("Enter");
        // A worker that stopped after the SIGCONT of fg stops within moments of it.
        resumed = VelmoInTmux::PollUntil([&] { return all_in(false); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        resumed = resumed && all_in(false);
        EXPECT_TRUE(resumed) << "left stopped after fg: " << states();
    }
    shell.Key("C-c");
    const bool ended = shell.WaitForFile(exit_file);
    if (!ended) {
        for (const pid_t pid : run) {
            (void)::kill(pid, SIGKILL);
        }
    }
    ASSERT_TRUE(ended) << "Ctrl-C did not end the run: " << states();
    VelmoInTmux::PollUntil([&] { return !ReadText(exit_file).empty(); });
    EXPECT_EQ(ReadText(exit_file), "255\n");
}

// --each on a terminal: one banner, then each item's screen in turn, in the order given, and
// the terminal as it was.
TEST_F(TerminalTest, EachReplaysEveryItemsScreenInTurn) {
    TempDir first;
    TempDir second;
    WriteFile(first / "UM.COM", CleanComProgram("Um"));
    WriteFile(second / "DOIS.COM", CleanComProgram("Dois"));
    VelmoInTmux tmux(
        dir_, {"--each", "--jobs", "2", "--quiet", first.path().string(), second.path().string()});
    ASSERT_TRUE(tmux.started());
    tmux.Go(false);
    ASSERT_EQ(tmux.WaitForExit(), 0);
    const std::vector<std::string> transcript = tmux.Transcript();
    EXPECT_EQ(CountLines(transcript, "V1.58 para DOS"), 1) << Joined(transcript);
    const auto row_of = [&transcript](const std::string& text) {
        return std::find(transcript.begin(), transcript.end(), text) - transcript.begin();
    };
    const auto one = row_of("Unidade: (" + first.path().string() + ")");
    const auto two = row_of("Unidade: (" + second.path().string() + ")");
    EXPECT_LT(one, two) << Joined(transcript);
    EXPECT_LT(two, static_cast<std::ptrdiff_t>(transcript.size())) << Joined(transcript);
    EXPECT_EQ(CountLines(transcript, "Encontrado:[ 0 ] Contaminado(s)."), 2) << Joined(transcript);
    EXPECT_EQ(CountLines(transcript, "Pressione <Enter> para Comecar."), 0);
    ExpectTerminalPutBack(tmux);
}

// --each on a terminal shows the rows the plain log of the same run writes: an item's row that
// reaches column 80 is followed by its next row, as on the item's own screen, whether the
// screen is still filling (the first item) or scrolls at its last row (the second).
TEST_F(TerminalTest, EachShowsTheRowsThePlainLogOfTheSameRunRecords) {
    TempDir first;
    TempDir second;
    WriteFile(first / "a.com", CleanComProgram("Primeiro"));
    fs::create_directories(first / "sub" / "deep.exe");
    MakeLongReportTree(second.path());
    const std::vector<std::string> arguments = {"--each", "--jobs", "2", first.path().string(),
                                                second.path().string()};
    VelmoInTmux tmux(dir_, arguments);
    ASSERT_TRUE(tmux.started());
    tmux.Go(false);
    ASSERT_EQ(tmux.WaitForExit(), 0);
    const std::vector<std::string> shown = tmux.Transcript();

    std::vector<std::string> plain_arguments = {"--console", "plain"};
    plain_arguments.insert(plain_arguments.end(), arguments.begin(), arguments.end());
    const RunResult plain = RunVelmo(plain_arguments);
    ASSERT_EQ(plain.exit_code, 0) << plain.standard_error;
    const std::vector<std::string> logged = WithoutTrailingEmptyLines(Lines(plain.standard_output));
    // Rows of exactly 80 characters: the first item's while the screen still fills, the
    // second's on its last row, where every row scrolls the screen.
    std::vector<std::size_t> full_rows;
    for (std::size_t row = 0; row < logged.size(); ++row) {
        if (logged[row].size() == 80) {
            full_rows.push_back(row);
        }
    }
    ASSERT_GE(full_rows.size(), 2U) << Joined(logged);
    EXPECT_LT(full_rows.front(), 24U) << Joined(logged);
    EXPECT_GT(full_rows.back(), 25U) << Joined(logged);
    EXPECT_EQ(shown, logged) << "shown:\n" << Joined(shown) << "logged:\n" << Joined(logged);
    ExpectTerminalPutBack(tmux);
}

// --each on a terminal shows a name's control codes from the media as the item's own screen
// does, as their glyphs, and as the plain log of the same run records them.
TEST_F(TerminalTest, EachShowsTheGlyphsOfControlCodesInNames) {
    TempDir media;
    const fs::path path = media / "floppy.img";
    const DosImage image = MakeMkfsFloppyImage(path);
    MakeDir(image, "GAMES");
    // Infected files: their rows stay on the screen.
    const std::vector<InfectedSample> samples = InfectedSamples();
    ASSERT_GE(samples.size(), 2U);
    CopyIn(image, samples[0].infected, "GAMES\\RETURNXX.COM");
    CopyIn(image, samples[1].infected, "GAMES\\FEEDBELL.COM");
    RenameEntry(path, "RETURNXXCOM", "AB\rCD\b\b\bCOM");
    RenameEntry(path, "FEEDBELLCOM", "\n\a\a\aX   COM");
    const std::vector<std::string> arguments = {"--each", "--dry-run", path.string()};
    VelmoInTmux tmux(dir_, arguments);
    ASSERT_TRUE(tmux.started());
    tmux.Go(false);
    ASSERT_EQ(tmux.WaitForExit(), 0);
    // The item's rows: standard error shares the pane, and the dry run says what it is before
    // them.
    const auto item_rows = [](const std::vector<std::string>& rows) {
        const auto header = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
            return row.starts_with("Unidade: (");
        });
        return std::vector<std::string>(header, rows.end());
    };
    const std::vector<std::string> shown = item_rows(tmux.Transcript());

    std::vector<std::string> plain_arguments = {"--console", "plain"};
    plain_arguments.insert(plain_arguments.end(), arguments.begin(), arguments.end());
    const RunResult plain = RunVelmo(plain_arguments);
    ASSERT_EQ(plain.exit_code, 0) << plain.standard_error;
    const std::vector<std::string> logged =
        item_rows(WithoutTrailingEmptyLines(Lines(plain.standard_output)));
    ASSERT_FALSE(logged.empty()) << plain.standard_output;
    for (const std::string name : {"A:\\GAMES\\AB\rCD\b\b\b.COM", "A:\\GAMES\\\n\a\a\aX.COM"}) {
        ASSERT_TRUE(Contains(logged, Cp437ToUtf8(name) + "....")) << Joined(logged);
    }
    EXPECT_EQ(shown, logged) << "shown:\n" << Joined(shown) << "logged:\n" << Joined(logged);
    ExpectTerminalPutBack(tmux);
}

}  // namespace
}  // namespace velmo::test
