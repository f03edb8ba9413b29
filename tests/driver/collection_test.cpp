// Collections: --each over many images and folders, the JSON Lines report (checked against its
// schema by a real validator), and the verdict exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "machine/host/sha256.h"
#include "support/boot_infect.h"
#include "support/fault_harness.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/memory_images.h"
#include "support/report_records.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads one JSON value per line, in file order. A line that is not valid JSON makes parse throw,
// which fails the test; a report that cannot be opened gives an empty vector.
std::vector<nlohmann::json> ReadReport(const fs::path& report) {
    std::vector<nlohmann::json> records;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

// The report without what differs between two runs over the same objects: the run record,
// and the summary's end time.
std::string Comparable(const fs::path& report) {
    std::string text;
    // The record is taken by value because the erase below changes it.
    for (nlohmann::json record : ReadReport(report)) {
        if (record["record"] == "run") {
            continue;
        }
        // Erasing a key that is absent does nothing, so records without an end time pass through
        // unchanged.
        record.erase("end");
        // dump writes the keys of an object in sorted order, so the order of keys within a line of
        // the report does not count, while the order of the records does.
        text += record.dump() + "\n";
    }
    return text;
}

// The images of a collection: infected floppies, clean ones, and one without a file system.
struct Collection {
    std::vector<std::string> paths;
    // Runs parallel to paths: each turn of the loop in MakeImages pushes one entry to both, so
    // index i names the same image in each.
    std::vector<int> infected_files;  // per path: file viruses it holds
};

// Builds one infected and one clean master floppy and copies them count times. The contents follow
// from the index: of 20 images, 0, 3, 6, 9, 12, 15 and 18 are infected, 7 has no file system and
// the other 12 are clean. The directory must be fresh, because copy_file refuses to overwrite a
// file.
Collection MakeImages(const fs::path& dir, int count) {
    fs::create_directories(dir / "src" / "PROGS");
    AddInfectedSamples(dir / "src");
    WriteFile(dir / "src" / "LIMPO.COM", HostCom(700));
    MakeFloppyOfFolder(dir / "infected.img", dir / "src");
    fs::create_directories(dir / "clean");
    WriteFile(dir / "clean" / "LIMPO.COM", HostCom(900));
    MakeFloppyOfFolder(dir / "clean.img", dir / "clean");
    Collection collection;
    const int samples = static_cast<int>(InfectedSamples().size());
    for (int i = 0; i < count; ++i) {
        std::ostringstream name;
        // Pads to two digits only, giving disk07, disk10 and disk100. In a collection of 1000,
        // disk100 sorts before disk11 by name but comes after it in paths, so a run that sorted
        // its items would not match the input order.
        name << "disk" << (i < 10 ? "0" : "") << i << ".img";
        const fs::path path = dir / "imgs" / name.str();
        fs::create_directories(path.parent_path());
        // Collections of 7 images or fewer have no such image, which the tests with 2 and 4 images
        // rely on for their exit codes. As 7 is not a multiple of 3, it takes the place of a clean
        // image, not of an infected one.
        if (i == 7) {
            // A floppy's size, but zeros: no file system at all.
            std::ofstream(path, std::ios::binary).close();
            // resize_file needs an existing file, hence the empty one made first; growing it to
            // 1474560 bytes fills it with zeros.
            fs::resize_file(path, 1440 * 1024);
            collection.infected_files.push_back(0);
        } else if (i % 3 == 0) {
            // Each path gets a copy of its own, so repairing one image leaves the others and the
            // master as they were.
            fs::copy_file(dir / "infected.img", path);
            collection.infected_files.push_back(samples);
        } else {
            fs::copy_file(dir / "clean.img", path);
            collection.infected_files.push_back(0);
        }
        collection.paths.push_back(path.string());
    }
    return collection;
}

// Puts the options between the fixed arguments and the paths, so an option that takes a value must
// bring it along in options. With no paths the command line names no item, which the --files-from
// runs and the "no path" case need.
std::vector<std::string> Each(const std::vector<std::string>& paths,
                              std::vector<std::string> options) {
    std::vector<std::string> arguments = {"--batch", "--quiet", "--console", "plain", "--each"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    return arguments;
}

// `count` folders below `under`, named dN from d`first` on, each holding the infected samples.
std::vector<std::string> InfectedFolders(const fs::path& under, int count, int first) {
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i) {
        const fs::path folder = under / ("d" + std::to_string(first + i));
        AddInfectedSamples(folder);
        folders.push_back(folder.string());
    }
    return folders;
}

TEST(Each, ScansEveryImageAsARunOfItsOwnInOrderAndRepairsTheInfectedOnes) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 20);
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Each(collection.paths, {"--verdict", "--report", report.string()}),
                 WithState(dir / "state"));
    // The verdict adds up: 1 for the infected images and 2 for disk07, which cannot be examined.
    EXPECT_EQ(run.exit_code, 3) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");

    // One banner, one section per image in input order, no prompt rows.
    const std::string& out = run.standard_output;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 0, true);
    // The search for each header starts where the last one ended, so a section printed too early
    // is not found and counts as out of order.
    std::size_t at = 0;
    for (std::size_t i = 0; i < collection.paths.size(); ++i) {
        const std::string header = "Unidade: (" + collection.paths[i] + ")";
        const std::size_t found = out.find(header, at);
        // Must stop the test here: found would be npos, and adding the header's length to it would
        // wrap around to a small position.
        ASSERT_NE(found, std::string::npos) << header << " missing or out of order";
        at = found + header.size();
    }
    EXPECT_THAT(out, Not(HasSubstr("Pressione <Enter>")));
    EXPECT_THAT(out, Not(HasSubstr("Outro(s) disco(s)")));
    // The first and the last position are the same, so the banner is not repeated for each image.
    EXPECT_EQ(out.find("V1.58 para DOS"), out.rfind("V1.58 para DOS"));
    EXPECT_THAT(run.standard_error, HasSubstr("disk07.img) holds no FAT file system"));

    // The report's findings and problems are the console's, item for item.
    std::map<std::string, int> findings;
    std::map<std::string, std::vector<std::string>> problems;
    for (const nlohmann::json& record : ReadReport(report)) {
        if (record["record"] == "finding") {
            ++findings[record["item"]];
            EXPECT_EQ(record["action"], "repaired");
            // For an image item, the file changed on the host is the image itself, not the
            // infected file inside it.
            EXPECT_EQ(record["host_path"], record["item"]);
            // Different hashes show that the repair really changed something, beyond the action
            // the record claims.
            EXPECT_NE(record["sha256_before"], record["sha256_after"]);
        } else if (record["record"] == "problem") {
            problems[record["item"]].push_back(record["kind"]);
        }
    }
    for (std::size_t i = 0; i < collection.paths.size(); ++i) {
        // Indexing the map gives 0 for an image without findings, so the clean images and disk07
        // are checked for having none.
        EXPECT_EQ(findings[collection.paths[i]], collection.infected_files[i])
            << collection.paths[i];
    }
    // The size is checked before the next line indexes the map, since indexing would add a missing
    // entry and so change the count.
    EXPECT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[collection.paths[7]], std::vector<std::string>{"no-file-system"});

    // Every infected image was repaired: a second run finds nothing.
    const RunResult again = RunVelmo(Each(collection.paths, {"--verdict"}), WithState(dir / "s2"));
    // The 1 for found viruses is gone from the code, and the 2 for disk07 stays.
    EXPECT_EQ(again.exit_code, 2) << "only the image without a file system stays unexamined";
}

TEST(Each, OutputAndReportAreTheSameForEveryNumberOfJobs) {
    for (const int count : {20, 1000}) {
        SCOPED_TRACE(count);
        TempDir dir;
        const Collection collection = MakeImages(dir / "c", count);
        std::string first_out;
        std::string first_err;
        std::string first_report;
        // The run with one job has to come first: it sets the texts the other two are compared
        // with.
        for (const std::string jobs : {"1", "8", "0"}) {
            SCOPED_TRACE(jobs);
            const fs::path report = dir / ("report-" + jobs + ".jsonl");
            // The dry run leaves the images untouched, so all three runs see the same infected
            // collection. Without --verdict, neither the findings nor disk07 may turn the exit
            // code from 0.
            const RunResult run = RunVelmo(
                Each(collection.paths, {"--dry-run", "--jobs", jobs, "--report", report.string()}),
                WithState(dir / "state"));
            EXPECT_EQ(run.exit_code, 0) << run.standard_error;
            EXPECT_EQ(ReportFaults(report), "");
            if (jobs == "1") {
                first_out = run.standard_output;
                first_err = run.standard_error;
                first_report = Comparable(report);
                // Makes sure the comparison is about something: the reference report must hold
                // findings, or equal reports would prove little.
                EXPECT_THAT(first_report, HasSubstr("would-repair"));
            } else {
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts, which
                // are long with 1000 images.
                EXPECT_TRUE(run.standard_output == first_out);
                EXPECT_TRUE(run.standard_error == first_err);
                EXPECT_TRUE(Comparable(report) == first_report);
            }
        }
    }
}

// Ctrl-Break (SIGINT) ends the whole run with 255; what was given out is whole items, in order.
TEST(Each, CtrlBreakEndsTheWholeRunWithWholeItems) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 1000);
    // Signalled once the sixth section is out: in the middle of the run however quick it is.
    const SignalledRun run = RunVelmoSignalled(
        Each(collection.paths, {"--dry-run", "--jobs", "2"}), std::chrono::microseconds(0), SIGINT,
        WithState(dir / "state"), "Unidade: (" + collection.paths[5] + ")");
    ASSERT_FALSE(run.exited_before_signal) << "the run ended before Ctrl-Break";
    EXPECT_EQ(run.run.exit_code, 255) << run.run.standard_error;
    const std::string& out = run.run.standard_output;
    // The sections given out are in input order; the items that were not begun when Ctrl-Break
    // came have none, so there may be gaps between those the workers had begun.
    std::map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < collection.paths.size(); ++i) {
        index_of[collection.paths[i]] = i;
    }
    std::size_t sections = 0;
    std::size_t previous = 0;
    std::size_t at = 0;
    while ((at = out.find("Unidade: (", at)) != std::string::npos) {
        at += 10;
        const std::string path = out.substr(at, out.find(')', at) - at);
        ASSERT_TRUE(index_of.contains(path)) << path;
        if (sections > 0) {
            EXPECT_GT(index_of[path], previous) << "section " << sections << " out of order";
        }
        previous = index_of[path];
        ++sections;
    }
    EXPECT_LT(sections, collection.paths.size()) << "Ctrl-Break stopped nothing";
    // Every section given out is whole but those Ctrl-Break ended, one a worker at most.
    std::size_t counts = 0;
    at = 0;
    while ((at = out.find("Encontrado:[ ", at)) != std::string::npos) {
        ++counts;
        ++at;
    }
    EXPECT_GE(counts + 2, sections);
}

// Ctrl-Break and the ending signals in the middle of a real --jobs run: every item begun is given
// out, on the console and in the report, with what its worker had already repaired (and the
// interrupted problem of the one cut short), in input order, before the summary; an item not
// begun has no records and nothing of it changed. (An item Ctrl-Break reached as it began may
// end before its section's first row: it has its interrupted problem, and nothing changed.) The
// report holds whole lines only, and the run ends with 255 after Ctrl-Break, by the signal itself
// after the others. The same holds when the signal reaches every process of the run at once (a
// terminal's Ctrl-C, a batch system cancelling the job): the workers end their items as the run
// does, and an item an ending signal cut short names that signal, not Ctrl-Break.
TEST(Each, EverySignalThatEndsARunLeavesAWholeReportOfEveryItemBegun) {
    const std::vector<InfectedSample> samples = InfectedSamples();
    for (const auto& [signal_number, reaches] : {std::pair{SIGINT, SignalReaches::velmo_alone},
                                                 {SIGTERM, SignalReaches::velmo_alone},
                                                 {SIGHUP, SignalReaches::velmo_alone},
                                                 {SIGQUIT, SignalReaches::velmo_alone},
                                                 {SIGINT, SignalReaches::whole_group},
                                                 {SIGTERM, SignalReaches::whole_group},
                                                 {SIGHUP, SignalReaches::whole_group},
                                                 {SIGQUIT, SignalReaches::whole_group}}) {
        SCOPED_TRACE(testing::Message()
                     << "signal " << signal_number
                     << (reaches == SignalReaches::whole_group ? " to the whole group"
                                                               : " to velmo alone"));
        TempDir dir;
        const std::vector<std::string> folders = InfectedFolders(dir / "m", 400, 1000);
        const fs::path report = dir / "report.jsonl";
        const SignalledRun run =
            RunVelmoSignalled(Each(folders, {"--jobs", "4", "--report", report.string()}),
                              std::chrono::microseconds(0), signal_number, WithState(dir / "state"),
                              "Unidade: (" + folders[5] + ")", reaches);
        ASSERT_FALSE(run.exited_before_signal) << "the run ended before the signal";
        if (signal_number == SIGINT) {
            EXPECT_EQ(run.run.exit_code, 255) << run.run.standard_error;
        } else {
            EXPECT_TRUE(run.ended_by_signal);
            EXPECT_EQ(run.signal_number, signal_number);
        }
        EXPECT_EQ(ReportFaults(report), "");
        const std::vector<nlohmann::json> records = ReadReport(report);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["record"], "summary");
        EXPECT_EQ(records.back()["exit_code"], signal_number == SIGINT ? 255 : 128 + signal_number);
        std::map<std::string, int> repaired;
        std::vector<std::string> items;
        for (const nlohmann::json& record : records) {
            if (record["record"] == "finding" && record["action"] == "repaired") {
                ++repaired[record["item"]];
            } else if (record["record"] == "item") {
                items.push_back(record["item"]);
            } else if (record["record"] == "problem" && record["kind"] == "interrupted") {
                // The item's own run said how it ended; a worker that died has no such words.
                const std::string detail = record["detail"];
                EXPECT_EQ(detail, signal_number == SIGINT
                                      ? std::string("the run was ended by Ctrl-Break")
                                      : std::string("the run was ended by SIG") +
                                            sigabbrev_np(signal_number))
                    << record["item"];
            }
        }
        ASSERT_LT(items.size(), folders.size()) << "the signal stopped nothing";
        // In input order, and each folder's repairs on the disk are those its records tell.
        std::size_t at = 0;
        for (const std::string& folder : folders) {
            int changed = 0;
            for (const InfectedSample& sample : samples) {
                changed +=
                    ReadFile(fs::path(folder) / "PROGS" / sample.name) == sample.infected ? 0 : 1;
            }
            EXPECT_EQ(changed, repaired[folder]) << folder;
            const bool listed = at < items.size() && items[at] == folder;
            at += listed ? 1 : 0;
            if (listed && changed > 0) {
                EXPECT_THAT(run.run.standard_output, HasSubstr("Unidade: (" + folder + ")"));
            } else if (!listed) {
                EXPECT_EQ(changed, 0) << folder << " was changed but has no records";
            }
        }
        EXPECT_EQ(at, items.size()) << "the items are not in input order";
    }
}

// Where a run's standard output goes when its console write fails.
enum class BrokenOutput { pipe_closed_early, full_disk, closed };

// Runs velmo with its standard output broken so (a pipe of 4 KiB whose reader takes 1500 bytes
// and closes it, /dev/full, or no descriptor at all) and its standard error in a file.
RunResult RunVelmoWithBrokenOutput(const std::vector<std::string>& arguments,
                                   const RunOptions& options, BrokenOutput output,
                                   const fs::path& errors) {
    std::vector<std::string> words = VelmoCommand(arguments, options);
    std::vector<std::string> environment_words = VelmoEnvironment(options);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (std::string& word : environment_words) {
        environment.push_back(word.data());
    }
    environment.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (output == BrokenOutput::pipe_closed_early) {
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        // The smallest pipe: what velmo writes past its first 5.5 KiB finds it closed.
        EXPECT_GT(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else if (output == BrokenOutput::full_disk) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addclose(&actions, 1);
    }
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (output == BrokenOutput::pipe_closed_early) {
        ::close(pipe_fds[1]);
        char block[1500];
        std::size_t got = 0;
        while (spawned == 0 && got < sizeof block) {
            const ssize_t count = ::read(pipe_fds[0], block + got, sizeof block - got);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        result.standard_output.assign(block, got);
        ::close(pipe_fds[0]);
    }
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << words.front();
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errors);
    std::ostringstream text;
    text << in.rdbuf();
    result.standard_error = text.str();
    return result;
}

// A failed console write of the run's own process (standard output a pipe its reader closed,
// a full disk, a closed descriptor) ends an --each run as that run-time error ends a run
// without --each: exit code 162, never a death by SIGPIPE or an abort; every item begun is in
// the report with every repair it made, the summary follows, and standard error still names
// the backup of every item that made one. A closed standard output is never taken by a file
// velmo opens: the console is not written into a drive's image.
TEST(Each, AFailedConsoleWriteEndsTheRunWithAWholeReportAndCode162) {
    const std::vector<InfectedSample> samples = InfectedSamples();
    for (const BrokenOutput output :
         {BrokenOutput::pipe_closed_early, BrokenOutput::full_disk, BrokenOutput::closed}) {
        SCOPED_TRACE(output == BrokenOutput::pipe_closed_early ? "a pipe closed early"
                     : output == BrokenOutput::full_disk       ? "/dev/full"
                                                               : "closed");
        TempDir dir;
        const std::vector<std::string> folders = InfectedFolders(dir / "m", 12, 100);
        const fs::path report = dir / "report.jsonl";
        const RunResult run =
            RunVelmoWithBrokenOutput(Each(folders, {"--jobs", "2", "--report", report.string()}),
                                     WithState(dir / "state"), output, dir / "errors");
        EXPECT_EQ(run.exit_code, 162) << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        const std::vector<nlohmann::json> records = ReadReport(report);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["record"], "summary");
        EXPECT_EQ(records.back()["exit_code"], 162);
        std::map<std::string, int> repaired;
        std::set<std::string> items;
        for (const nlohmann::json& record : records) {
            if (record["record"] == "finding" && record["action"] == "repaired") {
                ++repaired[record["item"]];
            } else if (record["record"] == "item") {
                items.insert(record["item"]);
            }
        }
        // Each folder's repairs on the disk are those its records tell; a folder changed without
        // its item in the report is a repair without its record.
        int backed_up = 0;
        for (const std::string& folder : folders) {
            int changed = 0;
            for (const InfectedSample& sample : samples) {
                changed +=
                    ReadFile(fs::path(folder) / "PROGS" / sample.name) == sample.infected ? 0 : 1;
            }
            EXPECT_EQ(changed, repaired[folder]) << folder;
            EXPECT_TRUE(changed == 0 || items.contains(folder)) << folder << " has no records";
            backed_up += changed > 0 ? 1 : 0;
        }
        if (output == BrokenOutput::pipe_closed_early) {
            EXPECT_GT(backed_up, 0) << "the console failed before any item ran";
        } else {
            // The banner could not be written: no item was begun, and a verdict says so.
            EXPECT_EQ(backed_up, 0);
            EXPECT_TRUE(items.empty());
            const RunResult verdict =
                RunVelmoWithBrokenOutput(Each(folders, {"--verdict", "--dry-run"}),
                                         WithState(dir / "state"), output, dir / "verdict-errors");
            EXPECT_EQ(verdict.exit_code, 2) << verdict.standard_error;
        }
        std::size_t lines = 0;
        for (std::size_t at = run.standard_error.find("the originals of what this run changed");
             at != std::string::npos;
             at = run.standard_error.find("the originals of what this run changed", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(backed_up)) << run.standard_error;
        EXPECT_THAT(run.standard_error, Not(HasSubstr("terminate called")));

        // Without --each the same failed write ends the run alike, and nothing is written into
        // the image.
        if (output != BrokenOutput::pipe_closed_early) {
            const fs::path image = dir / "clean.img";
            fs::create_directories(dir / "clean");
            WriteFile(dir / "clean" / "LIMPO.COM", HostCom(900));
            MakeFloppyOfFolder(image, dir / "clean");
            const Bytes before = ReadFile(image);
            const fs::path single_report = dir / "single.jsonl";
            const RunResult single =
                RunVelmoWithBrokenOutput({"--batch", "--console", "plain", "--report",
                                          single_report.string(), image.string()},
                                         WithState(dir / "state"), output, dir / "single-errors");
            EXPECT_EQ(single.exit_code, 162) << single.standard_error;
            EXPECT_EQ(ReportFaults(single_report), "");
            EXPECT_EQ(RecordsOf(single_report, "summary").size(), 1U);
            EXPECT_TRUE(ReadFile(image) == before) << "the console was written into the image";
        }
    }
}

// The run's own process ending before its workers: after a second ending signal, which ends
// the run at once even while a worker cannot end its item (stopped here), and after a kill. Each
// worker then ends the item it runs as an ending signal ends it and begins no other, so that at
// most one item a worker changes without records; and no file is left half repaired.
TEST(Each, WorkersEndWithTheRunsOwnProcessAndBeginNoOtherItem) {
    const std::vector<InfectedSample> samples = InfectedSamples();
    for (const bool second_signal : {true, false}) {
        SCOPED_TRACE(second_signal ? "a second SIGTERM" : "SIGKILL");
        TempDir dir;
        const std::vector<std::string> folders = InfectedFolders(dir / "m", 400, 1000);
        const fs::path report = dir / "report.jsonl";
        constexpr std::size_t jobs = 2;
        std::vector<pid_t> workers;
        bool waited_after_first = false;
        bool workers_ended = false;
        const SignalledRun run = RunVelmoActedOn(
            Each(folders, {"--jobs", std::to_string(jobs), "--report", report.string()}),
            [&](pid_t velmo) {
                workers = ChildrenOf(velmo);
                ASSERT_EQ(workers.size(), jobs);
                (void)::kill(workers.front(), SIGSTOP);
                if (second_signal) {
                    (void)::kill(velmo, SIGTERM);
                    // The run waits for the stopped worker's item.
                    waited_after_first = !GoneWithin(velmo, std::chrono::milliseconds(500));
                    (void)::kill(velmo, SIGTERM);
                } else {
                    (void)::kill(velmo, SIGKILL);
                }
                const bool ended = GoneWithin(velmo, std::chrono::seconds(10));
                (void)::kill(workers.front(), SIGCONT);
                workers_ended = ended;
                for (const pid_t worker : workers) {
                    workers_ended = GoneWithin(worker, std::chrono::seconds(20)) && workers_ended;
                }
            },
            WithState(dir / "state"), "Unidade: (" + folders[5] + ")");
        ASSERT_FALSE(run.hung);
        EXPECT_TRUE(run.ended_by_signal) << run.run.standard_error;
        EXPECT_EQ(run.signal_number, second_signal ? SIGTERM : SIGKILL);
        if (second_signal) {
            EXPECT_TRUE(waited_after_first) << "the first signal ended the run at once";
        }
        EXPECT_TRUE(workers_ended) << "the run or a worker did not end";
        std::set<std::string> recorded;
        for (const nlohmann::json& record : ReadReport(report)) {
            if (record["record"] == "item") {
                recorded.insert(record["item"].get<std::string>());
            }
        }
        std::size_t unrecorded = 0;
        for (const std::string& folder : folders) {
            int changed = 0;
            for (const InfectedSample& sample : samples) {
                const Bytes now = ReadFile(fs::path(folder) / "PROGS" / sample.name);
                EXPECT_TRUE(now == sample.infected || now == sample.clean)
                    << folder << " " << sample.name << " is neither as it was nor repaired";
                changed += now == sample.infected ? 0 : 1;
            }
            unrecorded += changed > 0 && !recorded.contains(folder) ? 1 : 0;
        }
        EXPECT_LE(unrecorded, jobs) << "a worker went on with other items";
    }
}

// A single run ended by SIGTERM, SIGHUP or SIGQUIT ends as Ctrl-Break ends it: its report is
// whole (the interruption named, the summary last, with the signal's exit code), every repair
// made is in it, the line naming the backup is written, and then the program ends by that
// signal.
TEST(Verdict, AnEndingSignalEndsASingleRunWithItsReportAndBackupLine) {
    const std::vector<InfectedSample> samples = InfectedSamples();
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        std::vector<fs::path> folders;
        for (int i = 0; i < 60; ++i) {
            folders.push_back(dir / "c" / ("D" + std::to_string(1000 + i)));
            AddInfectedSamples(folders.back());
        }
        const fs::path report = dir / "report.jsonl";
        const SignalledRun run = RunVelmoSignalled(
            {"--batch", "--console", "plain", "--verdict", "--report", report.string(),
             (dir / "c").string()},
            std::chrono::microseconds(0), signal_number, WithState(dir / "state"), "\\D1005\\");
        ASSERT_FALSE(run.exited_before_signal) << "the run ended before the signal";
        EXPECT_TRUE(run.ended_by_signal) << run.run.standard_error;
        EXPECT_EQ(run.signal_number, signal_number);
        EXPECT_EQ(ReportFaults(report), "");
        const std::vector<nlohmann::json> records = ReadReport(report);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["record"], "summary");
        EXPECT_EQ(records.back()["exit_code"], 128 + signal_number);
        int repaired = 0;
        bool interrupted = false;
        for (const nlohmann::json& record : records) {
            repaired += record["record"] == "finding" && record["action"] == "repaired" ? 1 : 0;
            interrupted = interrupted ||
                          (record["record"] == "problem" && record["kind"] == "interrupted" &&
                           record["detail"].get<std::string>().find("SIG") != std::string::npos);
        }
        EXPECT_TRUE(interrupted);
        int changed = 0;
        for (const fs::path& folder : folders) {
            for (const InfectedSample& sample : samples) {
                changed += ReadFile(folder / "PROGS" / sample.name) == sample.infected ? 0 : 1;
            }
        }
        EXPECT_GT(changed, 0);
        EXPECT_LT(changed, static_cast<int>(folders.size() * samples.size()));
        EXPECT_EQ(changed, repaired);
        EXPECT_THAT(run.run.standard_error,
                    HasSubstr("the originals of what this run changed are in"));
    }
}

// Items whose trees overlap (one item's folder holds the other's path, however the path names
// it) run one after another in input order, as with one job: each file is repaired once, by
// the first item that holds it, and the output is the same for every number of jobs.
TEST(Each, ItemsWhoseTreesOverlapRunOneAfterAnother) {
    const int samples = static_cast<int>(InfectedSamples().size());
    struct Case {
        std::string what;
        std::vector<std::string> paths;  // below the scratch directory; "link" is a link to f/PROGS
    };
    const std::vector<Case> cases = {
        {"a folder, then a folder within it", {"f", "f/PROGS"}},
        {"a folder within another, then that one", {"f/PROGS", "f"}},
        {"a folder, then a link to a folder within it", {"f", "link"}},
        {"a link to a folder within another, then that one", {"link", "f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> paths;
        for (const std::string& path : c.paths) {
            paths.push_back((dir / path).string());
        }
        std::string first_out;
        std::string first_report;
        for (const std::string jobs : {"1", "4"}) {
            SCOPED_TRACE(jobs);
            fs::remove_all(dir / "f");
            fs::remove(dir / "link");
            AddInfectedSamples(dir / "f");
            fs::create_directory_symlink(dir / "f" / "PROGS", dir / "link");
            const fs::path report = dir / ("report-" + jobs + ".jsonl");
            const RunResult run =
                RunVelmo(Each(paths, {"--jobs", jobs, "--report", report.string()}),
                         WithState(dir / ("state" + jobs)));
            EXPECT_EQ(run.exit_code, 0) << run.standard_error;
            EXPECT_EQ(ReportFaults(report), "");
            int repaired = 0;
            for (const nlohmann::json& record : ReadReport(report)) {
                repaired += record["record"] == "finding" && record["action"] == "repaired" ? 1 : 0;
            }
            EXPECT_EQ(repaired, samples) << "every file repaired once";
            if (jobs == "1") {
                first_out = run.standard_output;
                first_report = Comparable(report);
            } else {
                EXPECT_EQ(run.standard_output, first_out);
                EXPECT_EQ(Comparable(report), first_report);
            }
        }
    }
}

// A fatal report ends its item, not the run; without --verdict the exit code is the first
// item's that was not 0.
TEST(Each, AFatalReportEndsItsItemOnly) {
    TempDir dir;
    // With 4 images, 0 and 3 are infected and 1 and 2 are clean, so one infected image can still
    // be repaired after the failure of the first.
    const Collection collection = MakeImages(dir / "c", 4);
    // Item 0 is infected; write-protected, its repair ends with the fatal file report.
    fs::permissions(collection.paths[0], fs::perms::owner_read | fs::perms::group_read);
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Each(collection.paths, {"--report", report.string()}), WithState(dir / "state"));
    // This is item 0's own code, not a verdict, as --verdict is not given.
    EXPECT_EQ(run.exit_code, 1) << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr("ERRO FATAL"));
    for (const std::string& path : collection.paths) {
        EXPECT_THAT(run.standard_output, HasSubstr("Unidade: (" + path + ")"));
    }
    EXPECT_EQ(ReportFaults(report), "");
    std::map<std::string, int> codes;
    std::vector<std::string> kinds;
    int refused = 0;
    for (const nlohmann::json& record : ReadReport(report)) {
        if (record["record"] == "item") {
            codes[record["item"]] = record["exit_code"];
        } else if (record["record"] == "problem") {
            kinds.push_back(record["kind"]);
        } else if (record["record"] == "finding" && record["item"] == collection.paths[0]) {
            // The first infected file: its repair was refused, and the item ended there.
            EXPECT_EQ(record["action"], "not-repaired");
            EXPECT_EQ(record["sha256_before"], record["sha256_after"]);
            ++refused;
        }
    }
    EXPECT_EQ(codes[collection.paths[0]], 1);
    for (std::size_t i = 1; i < collection.paths.size(); ++i) {
        // This covers image 3 too: it is infected but writable, so its repair succeeds and its
        // code is 0.
        EXPECT_EQ(codes[collection.paths[i]], 0) << collection.paths[i];
    }
    // One finding and no more: the item ended at the first refused repair and did not go on to the
    // image's other files.
    EXPECT_EQ(refused, 1);
    // Holds the problems of all four items, so it also shows that the other three had none. The
    // order of the two is left open.
    EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("write-protected", "fatal-report"));
}

// With --output, an image item's repaired copy is DIR/ITEM and a folder item's files lie below
// DIR/ITEM/; the originals stay as they were.
TEST(Each, OutputPutsEveryItemsChangedObjectsBelowItsPath) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 2);  // the first infected, the second clean
    const fs::path folder = dir / "c" / "pasta";
    fs::create_directories(folder / "PROGS");
    AddInfectedSamples(folder);
    const InfectedSample sample = InfectedSamples().front();
    const Bytes image_before = ReadFile(collection.paths[0]);
    const fs::path out = dir / "out";
    const RunResult run = RunVelmo(Each({collection.paths[0], collection.paths[1], folder.string()},
                                        {"--output", out.string()}),
                                   WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(ReadFile(collection.paths[0]), SameBytes(image_before));
    EXPECT_THAT(ReadFile(folder / "PROGS" / sample.name), SameBytes(sample.infected));

    const auto below = [&out](const std::string& path) { return out / path.substr(1); };
    ASSERT_TRUE(fs::exists(below(collection.paths[0])));
    EXPECT_FALSE(ReadFile(below(collection.paths[0])) == image_before);
    EXPECT_FALSE(fs::exists(below(collection.paths[1]))) << "a clean image is not written";
    EXPECT_THAT(ReadFile(below(folder.string()) / "PROGS" / sample.name), SameBytes(sample.clean));
    // The copy is the repair a real run makes: scanned again, it holds nothing.
    const RunResult again =
        RunVelmo(Each({below(collection.paths[0]).string()}, {"--dry-run", "--verdict"}),
                 WithState(dir / "state"));
    EXPECT_EQ(again.exit_code, 0) << again.standard_error;
}

// Two items whose objects go to one place below --output: the first in input order writes
// there, for every number of jobs, and nothing is overwritten; the later item writes nothing and
// has a problem that names the clash, in place of one that blamed a DOS error. (The same image
// given twice too: the two repairs differ in the times they write.)
TEST(Each, OutputWritesOnePlaceOnceAndOverwritesNothing) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 1);  // one infected image
    const std::string image = collection.paths[0];           // DIR/c/imgs/disk00.img
    // Another infected image, DIR/c/disk00.img, with one more file; named as
    // DIR/c/imgs/../disk00.img its copy goes where the first image's does.
    const fs::path other = dir / "c" / "disk00.img";
    fs::copy_file(image, other);
    fs::create_directories(dir / "extra");
    WriteFile(dir / "extra" / "OUTRO.COM", HostCom(800));
    RunTool({"mcopy", "-i", other.string(), (dir / "extra" / "OUTRO.COM").string(), "::"});
    struct Case {
        std::string what;
        std::string second;
    };
    const std::vector<Case> cases = {
        {"the same image twice", image},
        {"the same image by another path", (dir / "c" / "imgs" / "." / "disk00.img").string()},
        {"another image whose copy has the same name",
         (dir / "c" / "imgs" / ".." / "disk00.img").string()},
    };
    const std::string outro = "OUTRO   COM";
    for (const Case& c : cases) {
        for (const std::string jobs : {"1", "4"}) {
            SCOPED_TRACE(c.what + ", --jobs " + jobs);
            const fs::path out = dir / ("out-" + std::to_string(&c - cases.data()) + "-" + jobs);
            const fs::path report = out.string() + ".jsonl";
            const RunResult run = RunVelmo(
                Each({image, c.second},
                     {"--jobs", jobs, "--output", out.string(), "--report", report.string()}),
                WithState(dir / "state"));
            EXPECT_EQ(run.exit_code, 162) << run.standard_error;
            EXPECT_EQ(ReportFaults(report), "");
            std::vector<std::string> problems;
            for (const nlohmann::json& record : ReadReport(report)) {
                if (record["record"] == "problem") {
                    EXPECT_EQ(record["item"], c.second);
                    problems.push_back(std::string(record["kind"]) + ": " +
                                       std::string(record["detail"]));
                }
            }
            // The copy is the first image's repair, whole.
            const fs::path copy = out / image.substr(1);
            ASSERT_TRUE(fs::exists(copy));
            const Bytes copied = ReadFile(copy);
            EXPECT_EQ(std::search(copied.begin(), copied.end(), outro.begin(), outro.end()),
                      copied.end())
                << "the second image's copy overwrote the first's";
            const RunResult again = RunVelmo(Each({copy.string()}, {"--dry-run", "--verdict"}),
                                             WithState(dir / "state"));
            EXPECT_EQ(again.exit_code, 0) << again.standard_error;
            ASSERT_EQ(problems.size(), 1U);
            EXPECT_THAT(problems[0], HasSubstr("repair-failed: "));
            EXPECT_THAT(problems[0], HasSubstr("there already"));
            EXPECT_THAT(problems[0], HasSubstr("nothing is overwritten"));
            EXPECT_THAT(run.standard_error, HasSubstr("there already"));
        }
    }
}

TEST(Each, CommandLineErrorsComeBeforeAnythingIsRead) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 2);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a missing path", Each({collection.paths[0], (dir / "nothing.img").string()}, {})},
        {"--memory", Each(collection.paths, {"--memory", collection.paths[0]})},
        {"--folder", Each(collection.paths, {"--folder", "E=" + dir.path().string()})},
        {"--jobs without --each", {"--batch", "--jobs", "2", collection.paths[0]}},
        {"no path", Each({}, {})},
        // A list that holds no path: nothing would be examined, and --verdict would say clean.
        {"an empty --files-from list", Each({}, {"--files-from", (dir / "empty.lst").string()})},
        {"an empty --files-from list, --verdict",
         Each({}, {"--verdict", "--files-from", (dir / "empty.lst").string()})},
    };
    WriteFile(dir / "empty.lst", std::string());
    const Bytes before = ReadFile(collection.paths[0]);
    for (const auto& [what, arguments] : cases) {
        const RunResult run = RunVelmo(arguments, WithState(dir / "state"));
        EXPECT_EQ(run.exit_code, 64) << what;
        EXPECT_EQ(run.standard_output, "") << what;
        EXPECT_THAT(run.standard_error, HasSubstr("velmo: ")) << what;
    }
    EXPECT_THAT(ReadFile(collection.paths[0]), SameBytes(before));
    // A missing path is told as a missing drive parameter is, named as given, however it came.
    const std::string nothing = (dir / "nothing.img").string();
    WriteFile(dir / "list", nothing + "\n");
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{nothing},
          std::vector<std::string>{"--files-from", (dir / "list").string()}}) {
        const RunResult run = RunVelmo(Each(paths, {}), WithState(dir / "state"));
        EXPECT_EQ(run.exit_code, 64);
        EXPECT_EQ(run.standard_error, "velmo: " + nothing + ": no such file or directory\n");
    }
}

TEST(Each, PathsComeFromAFileOneALineOrNulSeparated) {
    TempDir dir;
    const Collection collection = MakeImages(dir / "c", 4);
    std::string lines;
    std::string nul;
    for (const std::string& path : collection.paths) {
        lines += path + "\n";
        // The terminator is built as a string of length 1, because appending the literal "\0"
        // would add nothing: a C string ends at its first NUL.
        nul += path + std::string(1, '\0');
    }
    WriteFile(dir / "list", lines);
    WriteFile(dir / "list0", nul);
    const RunResult direct = RunVelmo(Each(collection.paths, {"--dry-run"}), WithState(dir / "s"));
    const RunResult listed = RunVelmo(
        Each({}, {"--dry-run", "--files-from", (dir / "list").string()}), WithState(dir / "s"));
    const RunResult nul_listed =
        RunVelmo(Each({}, {"--dry-run", "--null", "--files-from", (dir / "list0").string()}),
                 WithState(dir / "s"));
    RunOptions from_input = WithState(dir / "s");
    // The same text as in the list file, given on standard input for "--files-from -".
    from_input.standard_input = lines;
    const RunResult piped = RunVelmo(Each({}, {"--dry-run", "--files-from", "-"}), from_input);
    EXPECT_EQ(direct.exit_code, 0) << direct.standard_error;
    for (const RunResult* run : {&listed, &nul_listed, &piped}) {
        EXPECT_EQ(run->exit_code, 0) << run->standard_error;
        // The section headers name the paths, so a path cut short, skipped or read with its
        // separator would show up as a difference from the run given the paths directly.
        EXPECT_EQ(run->standard_output, direct.standard_output);
    }
}

// An item is a path whatever it looks like: a folder named by one letter, on the command line or
// in --files-from, is scanned as that folder, not taken for a drive.
TEST(Each, AnItemNamedByOneLetterIsScannedAsThatPath) {
    TempDir dir;
    AddInfectedSamples(dir / "d");
    WriteFile(dir / "list", std::string("d\n"));
    RunOptions options = WithState(dir / "state");
    options.working_directory = dir.path().string();
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{"d"}, std::vector<std::string>{"--files-from", "list"}}) {
        SCOPED_TRACE(paths.back());
        fs::remove(dir / "r.jsonl");
        const RunResult run =
            RunVelmo(Each(paths, {"--dry-run", "--verdict", "--report", "r.jsonl"}), options);
        EXPECT_EQ(run.exit_code, 1) << run.standard_output << run.standard_error;
        EXPECT_THAT(run.standard_error, ::testing::Not(HasSubstr("taken as drive")));
        EXPECT_THAT(run.standard_output, HasSubstr("Unidade: (d)"));
        EXPECT_EQ(ReportFaults(dir / "r.jsonl"), "");
        const auto findings = RecordsOf(dir / "r.jsonl", "finding");
        EXPECT_EQ(findings.size(), InfectedSamples().size());
        for (const nlohmann::json& finding : findings) {
            EXPECT_EQ(finding["item"], "d");
            EXPECT_EQ(finding["drive"], "E:");
        }
        EXPECT_TRUE(RecordsOf(dir / "r.jsonl", "problem").empty());
    }
}

// A run without any drive examines nothing: its fatal report is a problem, so --verdict gives
// bit 2, never the 0 of a clean run.
TEST(Verdict, NoDriveAtAllIsAFatalReportProblem) {
    TempDir dir;
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo({"--console", "plain", "--verdict", "--report", report.string()},
                                   WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 2) << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr("Faltou Parametro !"));
    EXPECT_EQ(ReportFaults(report), "");
    std::vector<std::string> kinds;
    for (const nlohmann::json& record : ReadReport(report)) {
        if (record["record"] == "problem") {
            kinds.push_back(record["kind"]);
        }
    }
    EXPECT_EQ(kinds, std::vector<std::string>{"fatal-report"});
    const RunResult plain = RunVelmo({"--console", "plain"}, WithState(dir / "state"));
    EXPECT_EQ(plain.exit_code, 1) << "without --verdict the fatal report's own code";
}

// The verdict: 0 clean, 1 found, 2 not examined, 3 both; on folders, images and memory, in
// real and dry runs. A dry run's would-repair sets bit 1 only; a repair that a real run could
// not make is a problem in the dry run too.
TEST(Verdict, TellsCleanFoundUnexaminedAndBoth) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    struct Case {
        std::string what;
        // Builds the case's files in the directory it is given and returns the arguments that name
        // them, which go after the common ones.
        std::function<std::vector<std::string>(const fs::path&)> make;  // the arguments
        int real;
        int dry;
        bool without_read_search = false;  // root's right to list every directory dropped
        std::string problem = {};          // the problem kind the report must hold
    };
    // Makes a folder with one clean file and, on request, an infected file and a chain of 12
    // nested directories, NIVEL0 to NIVEL11. The two flags are independent, so the four
    // combinations give the codes 0, 1, 2 and 3.
    const auto folder_of = [&sample](const fs::path& root, bool infected, bool too_deep) {
        fs::create_directories(root);
        WriteFile(root / "LIMPO.COM", HostCom(600));
        if (infected) {
            WriteFile(root / sample.name, sample.infected);
        }
        if (too_deep) {
            fs::path deep = root;
            for (int level = 0; level < 12; ++level) {
                deep /= "NIVEL" + std::to_string(level);
            }
            // Creates the whole chain at once; the loop above only puts the path together.
            fs::create_directories(deep);
        }
        return root.string();
    };
    // Writes a memory image to a file and returns its path. The directory must exist already,
    // unlike for folder_of, which creates its own.
    const auto memory_of = [](const fs::path& file, bool infected) {
        Bytes memory = CleanMachineMemory();
        if (infected) {
            PlantStoned(memory);
        }
        WriteFile(file, memory);
        return file.string();
    };
    // The lambdas below capture folder_of, memory_of and sample by reference, so these must live
    // as long as the table.
    const std::vector<Case> cases = {
        {"a clean folder",
         [&](const fs::path& d) {
             return std::vector<std::string>{folder_of(d / "f", false, false)};
         },
         0, 0},
        {"an infected folder",
         [&](const fs::path& d) {
             return std::vector<std::string>{folder_of(d / "f", true, false)};
         },
         1, 1},
        {"a folder too deep",
         [&](const fs::path& d) {
             return std::vector<std::string>{folder_of(d / "f", false, true)};
         },
         2, 2},
        {"an infected folder too deep",
         [&](const fs::path& d) {
             return std::vector<std::string>{folder_of(d / "f", true, true)};
         },
         3, 3},
        {"a clean image",
         [&](const fs::path& d) {
             folder_of(d / "src", false, false);
             // The folder only serves as the source of the floppy; the arguments name the image
             // alone, so src itself is not scanned.
             MakeFloppyOfFolder(d / "a.img", d / "src");
             return std::vector<std::string>{(d / "a.img").string()};
         },
         0, 0},
        {"an infected image",
         [&](const fs::path& d) {
             folder_of(d / "src", true, false);
             MakeFloppyOfFolder(d / "a.img", d / "src");
             return std::vector<std::string>{(d / "a.img").string()};
         },
         1, 1},
        {"an image without a file system",
         [&](const fs::path& d) {
             std::ofstream(d / "a.img").close();
             fs::resize_file(d / "a.img", 1440 * 1024);
             return std::vector<std::string>{(d / "a.img").string()};
         },
         2, 2},
        {"an infected image, write-protected",
         [&](const fs::path& d) {
             folder_of(d / "src", true, false);
             MakeFloppyOfFolder(d / "a.img", d / "src");
             // Protected last, once the image is written. The expected 3 is 1 for the virus plus 2
             // for the repair that cannot be made, and the dry run must reach it without trying to
             // write.
             fs::permissions(d / "a.img", fs::perms::owner_read | fs::perms::group_read);
             return std::vector<std::string>{(d / "a.img").string()};
         },
         3, 3},
        {"clean memory",
         [&](const fs::path& d) {
             // The folder beside the memory file is clean, so the memory alone decides the code,
             // here and in the two cases below.
             return std::vector<std::string>{"--memory", memory_of(d / "m.img", false),
                                             folder_of(d / "f", false, false)};
         },
         0, 0},
        {"infected memory",
         [&](const fs::path& d) {
             return std::vector<std::string>{"--memory", memory_of(d / "m.img", true),
                                             folder_of(d / "f", false, false)};
         },
         1, 1},
        {"infected memory, write-protected",
         [&](const fs::path& d) {
             const std::string memory = memory_of(d / "m.img", true);
             fs::permissions(memory, fs::perms::owner_read);
             return std::vector<std::string>{"--memory", memory, folder_of(d / "f", false, false)};
         },
         3, 3},
    };
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.what + (dry ? " (dry run)" : ""));
            // Each run gets a directory named after the case's index, such as 7r and 7d for the
            // write-protected image. The real run comes first and may repair its files, so a dry
            // run sharing them would find nothing. The index comes from the address of c, so c
            // must stay a reference into cases.
            const fs::path case_dir = dir / (std::to_string(&c - cases.data()) + (dry ? "d" : "r"));
            fs::create_directories(case_dir);
            std::vector<std::string> arguments = {"--batch",
                                                  "--quiet",
                                                  "--console",
                                                  "plain",
                                                  "--verdict",
                                                  "--report",
                                                  (case_dir / "report.jsonl").string()};
            if (dry) {
                arguments.push_back("--dry-run");
            }
            // Called afresh for each run and before velmo starts, as the arguments name files that
            // this call creates. The report and the state lie beside the scanned folder, not
            // inside it.
            const std::vector<std::string> made = c.make(case_dir);
            arguments.insert(arguments.end(), made.begin(), made.end());
            RunOptions options = WithState(case_dir / "state");
            options.drop_read_search = c.without_read_search;
            const RunResult run = RunVelmo(arguments, options);
            EXPECT_EQ(run.exit_code, dry ? c.dry : c.real) << run.standard_error;
            EXPECT_EQ(ReportFaults(case_dir / "report.jsonl"), "");
            if (!c.problem.empty()) {
                bool told = false;
                for (const nlohmann::json& record : ReadReport(case_dir / "report.jsonl")) {
                    told = told || (record["record"] == "problem" && record["kind"] == c.problem);
                }
                EXPECT_TRUE(told) << "no " << c.problem << " problem";
            }
        }
    }
}

// Each finding names its check; the checks that recognise a virus by the shape of its code
// rather than by fixed bytes (the Freddy Krueger decryptor analysis, for COM and EXE files
// alike) say they are heuristic.
TEST(Report, FindingsNameTheirCheckAndWhetherItIsHeuristic) {
    TempDir dir;
    fs::create_directories(dir / "f" / "PROGS");
    AddInfectedSamples(dir / "f");
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Each({(dir / "f").string()}, {"--dry-run", "--report", report.string()}),
                 WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    std::map<std::string, bool> heuristic;
    for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
        heuristic[finding["check"]] = finding["heuristic"];
    }
    EXPECT_EQ(heuristic.size(), InfectedSamples().size());
    ASSERT_TRUE(heuristic.contains("freddy-com"));
    ASSERT_TRUE(heuristic.contains("freddy-exe"));
    for (const auto& [check, is_heuristic] : heuristic) {
        EXPECT_EQ(is_heuristic, check.starts_with("freddy-")) << check;
    }
}

// What the console says was found reaches the report whatever ends the object after it: here
// the image ends inside the file's clusters, so the repair's move of the host reads past the
// end and the run ends with a run-time error after the virus was named. The finding is there
// (not repaired: the rollback leaves the file as it was) beside the problem, and the verdict
// says both.
TEST(Report, AFindingStaysWhenARunTimeErrorEndsItsRepair) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    ASSERT_EQ(sample.name, "JERUSAL.COM");
    ASSERT_GT(sample.infected.size(), 3U * 512U);
    fs::create_directories(dir / "src");
    WriteFile(dir / "src" / sample.name, sample.infected);
    const fs::path image = dir / "j.img";
    MakeFloppyOfFolder(image, dir / "src");
    // A 1.44 MB floppy's data area begins at sector 33; its first three clusters are kept.
    fs::resize_file(image, (33 + 3) * 512);
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Each({image.string()}, {"--dry-run", "--verdict", "--report", report.string()}),
                 WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 3) << run.standard_output << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr("virus: JERUSALEM (Sexta Feira 13)Runtime\n error"));
    EXPECT_EQ(ReportFaults(report), "");

    const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0]["object"], "C:\\JERUSAL.COM");
    EXPECT_EQ(findings[0]["check"], "jerusalem-com");
    EXPECT_EQ(findings[0]["action"], "not-repaired");
    EXPECT_EQ(findings[0]["host_path"], image.string());
    EXPECT_EQ(findings[0]["sha256_before"], findings[0]["sha256_after"]);
    const std::vector<nlohmann::json> problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "not-examined");
    EXPECT_EQ(problems[0]["object"], "C:\\JERUSAL.COM");
    const std::vector<nlohmann::json> items = RecordsOf(report, "item");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["verdict"], 3);
    EXPECT_EQ(items[0]["findings"], 1);
}

// A folder's file that another program changes while velmo repairs it is left as that program
// left it (the repaired copy is dropped at the commit): the report says the repair failed,
// never that it was made. The fault shim appends to the file at the first write of the
// repair's copy, which a traced run of the same repair finds.
TEST(Report, ARepairDroppedBecauseAnotherProgramChangedTheFileIsNotRepaired) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const fs::path folder = dir / "f";
    fs::create_directories(folder);
    const fs::path file = folder / sample.name;
    const fs::path report = dir / "report.jsonl";
    const std::vector<std::string> arguments = {"--batch",       "--quiet",      "--console",
                                                "plain",         "--verdict",    "--report",
                                                report.string(), folder.string()};
    const auto run_with = [&](const std::vector<std::string>& environment) {
        WriteFile(file, sample.infected);
        fs::remove_all(dir / "state");
        fs::remove(report);
        RunOptions options = WithState(dir / "state");
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        return TraceRun(arguments, options);
    };
    const TracedRun traced = run_with({});
    ASSERT_EQ(traced.run.exit_code, 1) << traced.run.standard_error;
    ASSERT_THAT(ReadFile(file), SameBytes(sample.clean));
    std::uint64_t first_write = 0;
    for (const CountedCall& call : traced.calls) {
        if (first_write == 0 && call.name.starts_with("pwrite") &&
            call.target.starts_with(folder.string() + "/")) {
            first_write = call.number;
        }
    }
    ASSERT_NE(first_write, 0U) << "the repair wrote no copy in the folder";

    const TracedRun changed = run_with({"VELMO_FAULT_CHANGE_AT=" + std::to_string(first_write),
                                        "VELMO_FAULT_CHANGE=" + file.string()});
    Bytes left = sample.infected;
    left.push_back('!');
    EXPECT_THAT(ReadFile(file), SameBytes(left));
    EXPECT_THAT(changed.run.standard_error,
                HasSubstr(": changed by another program during its repair; left as that program "
                          "left it, not repaired"));
    EXPECT_EQ(changed.run.exit_code, 3) << changed.run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0]["action"], "not-repaired");
    EXPECT_EQ(findings[0]["host_path"], file.string());
    const std::vector<nlohmann::json> problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "repair-failed");
    EXPECT_EQ(problems[0]["object"], findings[0]["object"]);
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr("changed by another program"));
}

// An object left unrepaired because its medium refuses writes is as it was: its digests before
// and after are both those of its bytes (the file's, the memory image's: its disarm changed a
// private copy only), whether --read-only or the host's permissions refuse the writes.
TEST(Report, AnObjectLeftUnrepairedOnAWriteProtectedMediumKeepsItsDigest) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const std::string infected = HexOf(Sha256Of(sample.infected));
    fs::create_directories(dir / "f");
    WriteFile(dir / "f" / sample.name, sample.infected);
    MakeFloppyOfFolder(dir / "a.img", dir / "f");
    fs::create_directories(dir / "clean");
    Bytes memory = CleanMachineMemory();
    PlantStoned(memory);
    WriteFile(dir / "m.img", memory);
    fs::permissions(dir / "m.img", fs::perms::owner_read | fs::perms::group_read);
    struct Case {
        std::string what;
        std::vector<std::string> arguments;
        std::string phase;
        std::string digest;  // of the object's bytes (the memory's is of what real mode reaches)
    };
    const std::vector<Case> cases = {
        {"a folder, --read-only", {"--read-only", (dir / "f").string()}, "files", infected},
        {"an image, --read-only", {"--read-only", (dir / "a.img").string()}, "files", infected},
        {"a memory image without write permission",
         {"--memory", (dir / "m.img").string(), (dir / "clean").string()},
         "memory",
         ""},
    };
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.what + (dry ? " (dry run)" : ""));
            const fs::path report = dir / "report.jsonl";
            std::vector<std::string> arguments = {"--batch", "--quiet",  "--console",
                                                  "plain",   "--report", report.string()};
            if (dry) {
                arguments.push_back("--dry-run");
            }
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            const RunResult run = RunVelmo(arguments, WithState(dir / "state"));
            EXPECT_EQ(ReportFaults(report), "");
            bool seen = false;
            for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
                if (finding["phase"] != c.phase) {
                    continue;
                }
                seen = true;
                EXPECT_EQ(finding["action"], "not-repaired");
                ASSERT_TRUE(finding["sha256_before"].is_string());
                if (!c.digest.empty()) {
                    EXPECT_EQ(finding["sha256_before"], c.digest);
                }
                EXPECT_EQ(finding["sha256_after"], finding["sha256_before"]);
            }
            EXPECT_TRUE(seen) << run.standard_output << run.standard_error;
        }
    }
    EXPECT_THAT(ReadFile(dir / "f" / sample.name), SameBytes(sample.infected));
    EXPECT_THAT(ReadFile(dir / "m.img"), SameBytes(memory));
}

// A repair whose original cannot be saved (the state home lies below a file, so no backup can
// be made) is undone when it is to be made final: in every phase (a memory image, a boot
// record, a file of an image, a file of a folder) the finding is not-repaired with the problem
// that says so, the digest after is the one before, and the object keeps its bytes.
TEST(Report, ARepairUndoneBecauseItsBackupCannotBeSavedIsNotRepaired) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    fs::create_directories(dir / "f");
    WriteFile(dir / "f" / sample.name, sample.infected);
    MakeFloppyOfFolder(dir / "a.img", dir / "f");
    (void)Infect(MakeBootFloppy(dir / "b.img", 1440), BootVirus::stoned);
    Bytes memory = CleanMachineMemory();
    PlantStoned(memory);
    WriteFile(dir / "m.img", memory);
    const Bytes image = ReadFile(dir / "a.img");
    const Bytes boot = ReadFile(dir / "b.img");
    WriteFile(dir / "a-file", Bytes{});
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo({"--batch", "--quiet", "--console", "plain", "--verdict", "--report",
                  report.string(), "--memory", (dir / "m.img").string(), (dir / "a.img").string(),
                  (dir / "b.img").string(), (dir / "f").string()},
                 WithState(dir / "a-file" / "state"));
    EXPECT_EQ(run.exit_code, 3) << run.standard_output << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    std::set<std::pair<std::string, std::string>> failed;
    for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
        if (problem["kind"] == "repair-failed" || problem["kind"] == "write-protected") {
            failed.emplace(problem["item"], problem["object"]);
        }
    }
    std::set<std::string> phases;
    for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
        SCOPED_TRACE(finding.dump());
        phases.insert(finding["phase"].get<std::string>());
        EXPECT_EQ(finding["action"], "not-repaired");
        EXPECT_EQ(finding["sha256_after"], finding["sha256_before"]);
        EXPECT_TRUE(failed.contains({finding["item"], finding["object"]}));
    }
    EXPECT_EQ(phases, (std::set<std::string>{"memory", "boot", "files"}));
    EXPECT_THAT(ReadFile(dir / "m.img"), SameBytes(memory));
    EXPECT_THAT(ReadFile(dir / "a.img"), SameBytes(image));
    EXPECT_THAT(ReadFile(dir / "b.img"), SameBytes(boot));
    EXPECT_THAT(ReadFile(dir / "f" / sample.name), SameBytes(sample.infected));
}

// A host name may hold bytes that are no UTF-8: the report writes them replaced, and gives the
// exact bytes of such a field beside it (NAME_bytes, in hex), so that two items whose names
// differ only there stay apart. A name in UTF-8 gets no such field.
TEST(Report, NamesThatAreNoUtf8KeepTheirBytesBesideTheField) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const std::vector<std::string> names = {"d\xfe", "d\xff", "d\xc3\xa9"};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        fs::create_directories(dir / name);
        WriteFile(dir / name / sample.name, sample.infected);
        paths.push_back((dir / name).string());
    }
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Each(paths, {"--dry-run", "--report", report.string()}), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    const auto hex = [](const std::string& bytes) {
        std::string text;
        for (const char byte : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(byte));
            text += two;
        }
        return text;
    };
    const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), paths.size());
    const std::vector<nlohmann::json> items = RecordsOf(report, "item");
    ASSERT_EQ(items.size(), paths.size());
    EXPECT_EQ(findings[0]["item"], findings[1]["item"]) << "both names show U+FFFD";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const std::string host_path = paths[i] + "/" + sample.name;
        if (i < 2) {
            EXPECT_EQ(findings[i]["item_bytes"], hex(paths[i]));
            EXPECT_EQ(findings[i]["host_path_bytes"], hex(host_path));
            EXPECT_EQ(items[i]["item_bytes"], hex(paths[i]));
        } else {
            EXPECT_EQ(findings[i]["item"], paths[i]);
            EXPECT_EQ(findings[i]["host_path"], host_path);
            EXPECT_FALSE(findings[i].contains("item_bytes"));
            EXPECT_FALSE(findings[i].contains("host_path_bytes"));
            EXPECT_FALSE(items[i].contains("item_bytes"));
        }
    }
}

}  // namespace
}  // namespace velmo::test
