// Repairs of host-folder files are made on a copy that replaces the original in one rename at
// the close; a dry run keeps every change in the volume's overlay and changes nothing on the
// host.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filescan/scan_files.h"
#include "machine/host/exit_guard.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "machine/host/sha256.h"
#include "machine/host/unique_fd.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFile;
using test::SameBytes;
using test::TempDir;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The owner given to the file when the tests run as root, so that it differs from the user running
// them.
constexpr uid_t nobody = 65534;

// Uses lstat, so a symbolic link is described itself and not its target. On failure the test is
// marked as failed and a zeroed struct comes back, so the caller runs on.
struct stat StatOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
    }
    return status;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type.
mode_t ModeOf(const fs::path& path) {
    return StatOf(path).st_mode & 07777;
}

// The nanoseconds count too, so a change within the same second can show.
bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Every entry of a host directory, hidden ones included.
std::vector<std::string> HostNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator gives entries in no fixed order. Sorting lets the tests name the expected
    // entries in sequence and find a name that begins with a dot ahead of the letters.
    std::sort(names.begin(), names.end());
    return names;
}

// What a FILE* receives, kept in memory.
class CapturedStream {
public:
    // open_memstream keeps the addresses of data_ and size_ and updates both when the stream is
    // flushed or closed.
    CapturedStream() : file_(::open_memstream(&data_, &size_)) {}
    // The stream is closed first, because closing may still write to the buffer. The buffer then
    // belongs to the caller and has to be freed.
    ~CapturedStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(data_);
    }
    // The stream writes through pointers to the members of this very object, so a copy would share
    // them and close the stream twice.
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    [[nodiscard]] std::FILE* get() const { return file_; }
    // The buffer pointer and the size are current only after a flush. Text does not empty the
    // stream, so each call returns everything received so far.
    std::string Text() {
        std::fflush(file_);
        return data_ == nullptr ? std::string() : std::string(data_, size_);
    }

private:
    // data_ and size_ must stay declared before file_. Members are initialised in this order, and
    // later initialisers would wipe what open_memstream had stored in them.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Keeps what it is given, or refuses it.
class RecordingBackups final : public BackupSink {
public:
    // What one call of SaveFile brought: the path and digests as given, and the bytes read from
    // the descriptor during the call.
    struct Saved {
        std::string host_path;
        Bytes original;
        Digest before{};
        Digest after{};
    };

    Status SaveFile(const std::string& host_path, int original_fd, const Digest& before,
                    const Digest& after) override {
        // A refusal is returned before anything is recorded, so files then holds just the saves
        // that were accepted.
        if (refuse) {
            return Status::Failure(dos_general_failure);
        }
        Saved saved{host_path, {}, before, after};
        std::array<std::uint8_t, 4096> buffer{};
        off_t offset = 0;
        for (;;) {
            // pread takes its own offset, so the whole file is read from the start wherever the
            // descriptor's position is, and that position is not moved.
            const ssize_t count = ::pread(original_fd, buffer.data(), buffer.size(), offset);
            if (count <= 0) {
                break;
            }
            saved.original.insert(saved.original.end(), buffer.begin(), buffer.begin() + count);
            offset += count;
        }
        files.push_back(std::move(saved));
        return {};
    }
    Status TakeJournal(const std::string&, BackupKind, const std::string&, const Digest&,
                       const Digest&) override {
        // Saves of folder files are expected through SaveFile, so a journal is turned down.
        return Status::Failure(dos_general_failure);
    }

    bool refuse = false;
    std::vector<Saved> files;
};

// How the copy of a repair is made.
enum class CopyKind : std::uint8_t { unnamed, named };

// A folder (the "drive" directory of a temporary directory, so that files can lie just outside
// it) attached as E:.
class FolderRepair : public ::testing::Test {
protected:
    // temp is declared before folder, so the directory exists when the path is formed. The volume
    // opened later needs the folder to be there.
    FolderRepair() : folder(temp / "drive") { fs::create_directory(folder); }

    // Opens the folder and gives the volume to dos. The reference returned is valid while dos
    // holds the volume, so it must not be used after dos is reset or replaced.
    FolderVolume& Attach(RunSafety safety = {}, CopyKind copies = CopyKind::unnamed) {
        // Messages bound for stderr go to the fixture's stream, where a test can compare them. A
        // test that set its own stream keeps it.
        if (safety.messages == stderr) {
            safety.messages = messages.get();
        }
        auto opened = FolderVolume::Open(folder.string(), safety);
        EXPECT_TRUE(opened.ok());
        // The pointer is taken before the volume is moved into dos, since opened no longer owns it
        // afterwards. The kind of copy is also chosen before the attach, and so before a file can
        // be opened.
        FolderVolume* volume = opened.value().get();
        if (copies == CopyKind::named) {
            volume->UseNamedCopies();
        }
        dos->Attach('E', std::move(opened.value()));
        dos->ChooseStartDrive();
        return *volume;
    }

    // A failure is recorded and 0 is returned in place of a handle, so the test goes on and its
    // later steps report their own errors.
    FileHandle OpenForWriting(const std::string& name) {
        auto opened = dos->OpenFile(name, OpenMode::read_write);
        EXPECT_TRUE(opened.ok()) << name << ": " << opened.error();
        return opened.value_or(0);
    }

    // A position past the end is allowed; the gap then reads as zeros. A failed ASSERT leaves this
    // helper but not the test that called it.
    void WriteAt(FileHandle file, std::uint32_t position, const Bytes& bytes) {
        ASSERT_TRUE(dos->SeekFile(file, position).ok());
        ASSERT_EQ(dos->WriteBlock(file, bytes).value_or(0), bytes.size());
    }

    std::vector<std::string> DosNames(const std::string& pattern = "E:\\*.*") {
        std::vector<std::string> names;
        SearchRecord record;
        DosError status = dos->SearchFirst(pattern, 0x3F, record).error();
        while (status == dos_ok) {
            names.push_back(record.name);
            status = dos->SearchNext(record).error();
        }
        return names;
    }

    TempDir temp;
    fs::path folder;
    CapturedStream messages;
    // Declared last and so destroyed first, while the folder and the message stream that its
    // volume uses still exist.
    std::unique_ptr<HostDos> dos = std::make_unique<HostDos>(nullptr);
};

// 14 bytes. The tests count on this length when they cut at 10 or write at 20 and at 40.
const Bytes original_bytes = {'O', 'R', 'I', 'G', 'I', 'N', 'A', 'L', '-', 'B', 'Y', 'T', 'E', 'S'};
const Bytes repair_bytes = {'F', 'I', 'X'};

// The result of the usual repair, FIX written at 2 and a cut at 10: ORIGINAL-BYTES becomes
// ORFIXNAL-B.
Bytes Repaired() {
    Bytes bytes = original_bytes;
    std::copy(repair_bytes.begin(), repair_bytes.end(), bytes.begin() + 2);
    bytes.resize(10);
    return bytes;
}

// Runs each test with both kinds of copy: one that has no name in the folder while it is written,
// and one that lies there under a temporary name.
class EachCopyKind : public FolderRepair, public ::testing::WithParamInterface<CopyKind> {};

TEST_P(EachCopyKind, RepairReplacesTheFileWholeAtTheCloseKeepingModeOwnerAndOutsideLinks) {
    const bool as_root = ::geteuid() == 0;
    const fs::path file = folder / "game.com";
    WriteFile(file, original_bytes);
    // The owner is kept even when it is not velmo's user; so are the set-id bits, which a
    // change of owner clears.
    const uid_t owner = as_root ? nobody : ::geteuid();
    if (as_root) {
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 04751), 0);
    ASSERT_EQ(::link(file.c_str(), (temp / "outside.com").c_str()), 0);
    const ino_t old_inode = StatOf(file).st_ino;
    Attach({}, GetParam());

    const FileHandle handle = OpenForWriting("E:\\GAME.COM");
    WriteAt(handle, 2, repair_bytes);
    ASSERT_TRUE(dos->SeekFile(handle, 10).ok());
    ASSERT_TRUE(dos->TruncateFile(handle).ok());
    // Until the close the original is as it was, and no listing shows the copy.
    EXPECT_THAT(ReadFile(file), SameBytes(original_bytes));
    EXPECT_THAT(DosNames(), ElementsAre("GAME.COM"));
    const std::vector<std::string> during = HostNames(folder);
    if (GetParam() == CopyKind::named) {
        ASSERT_EQ(during.size(), 2U);
        EXPECT_THAT(during[0], StartsWith(".velmo-" + std::to_string(::getpid()) + "-"));
    } else {
        EXPECT_THAT(during, ElementsAre("game.com"));
    }
    ASSERT_TRUE(dos->CloseFile(handle).ok());

    EXPECT_THAT(ReadFile(file), SameBytes(Repaired()));
    EXPECT_THAT(HostNames(folder), ElementsAre("game.com"));
    const struct stat after = StatOf(file);
    EXPECT_NE(after.st_ino, old_inode);
    EXPECT_EQ(after.st_mode & 07777, 04751U);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_nlink, 1U);
    // The hard link from outside the folder is the original file, untouched.
    EXPECT_THAT(ReadFile(temp / "outside.com"), SameBytes(original_bytes));
    EXPECT_EQ(StatOf(temp / "outside.com").st_ino, old_inode);
    EXPECT_EQ(messages.Text(), "");
}

TEST_P(EachCopyKind, AFileNeverClosedLeavesTheOriginalByteForByte) {
    const fs::path file = folder / "game.com";
    WriteFile(file, original_bytes);
    const struct stat before = StatOf(file);
    Attach({}, GetParam());
    const FileHandle handle = OpenForWriting("E:\\GAME.COM");
    WriteAt(handle, 2, repair_bytes);
    WriteAt(handle, 40, repair_bytes);
    // The program ends by a fatal report: its open files go without a close.
    dos.reset();
    EXPECT_THAT(ReadFile(file), SameBytes(original_bytes));
    EXPECT_THAT(HostNames(folder), ElementsAre("game.com"));
    const struct stat after = StatOf(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(SameTime(after.st_mtim, before.st_mtim));
    EXPECT_TRUE(SameTime(after.st_ctim, before.st_ctim));
}

// The file is opened for reading and writing, yet the open alone must not replace it: the inode
// and change time after the close are those from before.
TEST_P(EachCopyKind, AFileOnlyReadIsNeverCopied) {
    const fs::path file = folder / "game.com";
    WriteFile(file, original_bytes);
    const struct stat before = StatOf(file);
    Attach({}, GetParam());
    const FileHandle handle = OpenForWriting("E:\\GAME.COM");
    Bytes read(64);
    // 64 bytes are asked for and the 14 of the file come back, which is a short read and not an
    // error.
    EXPECT_EQ(dos->ReadBlock(handle, read).value_or(0), original_bytes.size());
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    EXPECT_EQ(StatOf(file).st_ino, before.st_ino);
    EXPECT_TRUE(SameTime(StatOf(file).st_ctim, before.st_ctim));
    EXPECT_THAT(HostNames(folder), ElementsAre("game.com"));
}

INSTANTIATE_TEST_SUITE_P(Copies, EachCopyKind,
                         ::testing::Values(CopyKind::unnamed, CopyKind::named),
                         [](const auto& info) {
                             return info.param == CopyKind::named ? "Named" : "Unnamed";
                         });

// One way for a file to change under a repair. The change runs after the repair's write and before
// its close, and left is what the file must hold after that close.
struct OtherProgram {
    const char* what;
    void (*change)(const fs::path& file);
    // What the other program left.
    Bytes left;
};

const Bytes other_bytes = {'O', 'T', 'H', 'E', 'R'};

TEST_F(FolderRepair, AFileChangedByAnotherProgramDuringItsRepairIsLeftAsThatProgramLeftIt) {
    Bytes appended = original_bytes;
    appended.push_back('!');
    const OtherProgram others[] = {
        {"appends",
         [](const fs::path& file) {
             UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(::write(fd.get(), "!", 1), 1);
         },
         appended},
        {"rewrites it in place, same size",
         [](const fs::path& file) {
             UniqueFd fd(::open(file.c_str(), O_WRONLY));
             ASSERT_EQ(::pwrite(fd.get(), "o", 1, 0), 1);
         },
         [] {
             Bytes bytes = original_bytes;
             bytes[0] = 'o';
             return bytes;
         }()},
        {"puts another file in its place",
         [](const fs::path& file) {
             WriteFile(file.parent_path() / "new.tmp", other_bytes);
             fs::rename(file.parent_path() / "new.tmp", file);
         },
         other_bytes},
        {"changes its mode",
         [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); }, original_bytes},
    };
    for (const OtherProgram& other : others) {
        SCOPED_TRACE(other.what);
        const fs::path file = folder / "game.com";
        WriteFile(file, original_bytes);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        // An old modification time, so that any change shows whatever the clock's grain.
        const std::array<struct timespec, 2> old_times = {timespec{946684800, 0},
                                                          timespec{946684800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times.data(), 0), 0);
        CapturedStream said;
        RunSafety safety;
        safety.messages = said.get();
        dos = std::make_unique<HostDos>(nullptr);
        Attach(safety);
        const FileHandle handle = OpenForWriting("E:\\GAME.COM");
        WriteAt(handle, 2, repair_bytes);
        other.change(file);
        EXPECT_TRUE(dos->CloseFile(handle).ok());
        EXPECT_THAT(ReadFile(file), SameBytes(other.left));
        EXPECT_EQ(said.Text(),
                  "velmo: " + file.string() +
                      ": changed by another program during its repair; left as that program "
                      "left it, not repaired\n");
        EXPECT_THAT(HostNames(folder), ElementsAre("game.com"));
    }
}

TEST_F(FolderRepair, TheOriginalIsSavedBeforeItIsReplacedAndAFailedSaveLeavesIt) {
    const fs::path file = folder / "sub" / "game.com";
    fs::create_directory(folder / "sub");
    WriteFile(file, original_bytes);
    RecordingBackups backups;
    RunSafety safety;
    safety.backups = &backups;
    Attach(safety);

    FileHandle handle = OpenForWriting("E:\\SUB\\GAME.COM");
    WriteAt(handle, 2, repair_bytes);
    ASSERT_TRUE(dos->SeekFile(handle, 10).ok());
    ASSERT_TRUE(dos->TruncateFile(handle).ok());
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    ASSERT_EQ(backups.files.size(), 1U);
    EXPECT_EQ(backups.files[0].host_path, file.string());
    EXPECT_EQ(backups.files[0].original, original_bytes);
    EXPECT_EQ(backups.files[0].before, Sha256Of(original_bytes));
    EXPECT_EQ(backups.files[0].after, Sha256Of(Repaired()));
    EXPECT_THAT(ReadFile(file), SameBytes(Repaired()));

    backups.refuse = true;
    handle = OpenForWriting("E:\\SUB\\GAME.COM");
    WriteAt(handle, 0, other_bytes);
    EXPECT_TRUE(dos->CloseFile(handle).ok());
    EXPECT_THAT(ReadFile(file), SameBytes(Repaired()));
    EXPECT_EQ(messages.Text(), "velmo: " + file.string() +
                                   ": its original cannot be saved; left as it was, not "
                                   "repaired\n");
    EXPECT_THAT(HostNames(folder / "sub"), ElementsAre("game.com"));
}

TEST_F(FolderRepair, AListingRemovesCopiesNoRunningProgramWritesAndShowsNone) {
    WriteFile(folder / "game.com", original_bytes);
    const std::string live = ".velmo-" + std::to_string(::getpid()) + "-77";
    const std::vector<std::string> stale = {".velmo-99999999-1", ".velmo-99999998-12"};
    for (const std::string& name : stale) {
        WriteFile(folder / name, other_bytes);
    }
    WriteFile(folder / live, other_bytes);
    fs::create_directory(folder / ".velmo-99999999-2");
    // A file under a copy's name that velmo cannot have made: it has a second link.
    WriteFile(folder / "kept.txt", other_bytes);
    ASSERT_EQ(::link((folder / "kept.txt").c_str(), (folder / ".velmo-99999999-3").c_str()), 0);
    // The user's own files that merely start like a copy's name are listed and kept.
    const std::vector<std::string> users = {".velmo-notes",         ".velmo-",
                                            ".velmo-12x-3",         ".velmo-99999999999999999999-1",
                                            ".velmo-099-1",         ".velmo-99999999-01",
                                            ".velmo-99999999-1.bak"};
    for (const std::string& name : users) {
        WriteFile(folder / name, other_bytes);
    }
    std::vector<std::string> all = HostNames(folder);
    const std::size_t user_names = users.size() + 2;  // and game.com, kept.txt
    // A read-only run and a dry run leave them; neither shows the copies.
    for (const bool overlay : {false, true}) {
        dos = std::make_unique<HostDos>(nullptr);
        RunSafety safety;
        safety.read_only = !overlay;
        safety.overlay = overlay;
        Attach(safety);
        EXPECT_EQ(DosNames().size(), user_names);
        EXPECT_EQ(HostNames(folder), all);
    }
    dos = std::make_unique<HostDos>(nullptr);
    Attach();
    EXPECT_EQ(DosNames().size(), user_names);
    std::vector<std::string> left;
    for (const std::string& name : all) {
        if (std::find(stale.begin(), stale.end(), name) == stale.end()) {
            left.push_back(name);
        }
    }
    EXPECT_EQ(HostNames(folder), left);
    EXPECT_THAT(ReadFile(folder / ".velmo-notes"), SameBytes(other_bytes));
    EXPECT_THAT(ReadFile(folder / ".velmo-99999999-3"), SameBytes(other_bytes));
}

TEST_F(FolderRepair, AFullFileSystemIsAShortWriteOnTheCopy) {
    // RLIMIT_FSIZE makes the host refuse bytes past the limit, as a full disk does.
    const fs::path file = folder / "game.com";
    WriteFile(file, Bytes(1000, 'a'));
    WriteFile(folder / "big.com", Bytes(3000, 'b'));
    Attach();
    const FileHandle handle = OpenForWriting("E:\\GAME.COM");
    const FileHandle big = OpenForWriting("E:\\BIG.COM");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 1500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Bytes more(1000, 'c');
    ASSERT_TRUE(dos->SeekFile(handle, 1000).ok());
    const auto written = dos->WriteBlock(handle, more);
    // The original is bigger than what the copy may hold: nothing is written.
    ASSERT_TRUE(dos->SeekFile(big, 0).ok());
    const auto big_written = dos->WriteBlock(big, more);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), 500);
    EXPECT_EQ(dos->FileLength(handle).value_or(0), 1500U);
    ASSERT_TRUE(big_written.ok());
    EXPECT_EQ(big_written.value(), 0);
    EXPECT_EQ(dos->FileLength(big).value_or(0), 3000U);
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    ASSERT_TRUE(dos->CloseFile(big).ok());
    Bytes expected(1000, 'a');
    expected.resize(1500, 'c');
    EXPECT_THAT(ReadFile(file), SameBytes(expected));
    EXPECT_THAT(ReadFile(folder / "big.com"), SameBytes(Bytes(3000, 'b')));
    EXPECT_THAT(HostNames(folder), ElementsAre("big.com", "game.com"));
}

TEST_F(FolderRepair, TheModeMadeWritableGoesBackOnEveryWayOutAlsoAfterTheReplacement) {
    const fs::path file = folder / "game.com";
    WriteFile(file, original_bytes);
    ASSERT_EQ(::chmod(file.c_str(), 0454), 0);
    ASSERT_EQ(::link(file.c_str(), (temp / "outside.com").c_str()), 0);
    Attach();
    ASSERT_TRUE(dos->SetFileAttr("E:\\GAME.COM", attr_archive).ok());
    EXPECT_EQ(ModeOf(file), 0654U);
    const FileHandle handle = OpenForWriting("E:\\GAME.COM");
    WriteAt(handle, 2, repair_bytes);
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    EXPECT_THAT(ReadFile(file), SameBytes([] {
                    Bytes bytes = original_bytes;
                    std::copy(repair_bytes.begin(), repair_bytes.end(), bytes.begin() + 2);
                    return bytes;
                }()));
    // The replaced file, linked outside, has its old mode back at once.
    EXPECT_EQ(ModeOf(temp / "outside.com"), 0454U);
    EXPECT_EQ(ModeOf(file), 0654U);
    // A way out now (an ending signal) puts the old mode on the file under the name.
    exit_guard::RestoreModes();
    EXPECT_EQ(ModeOf(file), 0454U);

    // Once the caller put the attribute back itself, nothing is owed on the way out.
    ASSERT_TRUE(dos->SetFileAttr("E:\\GAME.COM", attr_archive).ok());
    EXPECT_EQ(ModeOf(file), 0654U);
    ASSERT_TRUE(dos->SetFileAttr("E:\\GAME.COM", attr_archive | attr_read_only).ok());
    EXPECT_EQ(ModeOf(file), 0454U);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    exit_guard::RestoreModes();
    EXPECT_EQ(ModeOf(file), 0600U);

    // A volume that goes puts back what was not put back.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_TRUE(dos->SetFileAttr("E:\\GAME.COM", attr_archive).ok());
    EXPECT_EQ(ModeOf(file), 0644U);
    dos.reset();
    EXPECT_EQ(ModeOf(file), 0444U);
}

// ---- The overlay of a dry run ----

TEST_F(FolderRepair, OverlayAttributesAnswerAsTheHostWouldAndChangeNoMode) {
    // Modes with and without the owner's write bit, with write for the group alone, without read
    // permission, with none at all and with the set-id bits, since the answers may depend on each.
    const mode_t modes[] = {0644, 0444, 0464, 0555, 04755, 0600, 0400, 0200, 0000, 0222, 07777};
    // The same files in a folder a real run changes, and in the dry run's folder.
    const fs::path real_root = temp / "real";
    fs::create_directory(real_root);
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        for (const fs::path& side : {real_root, folder}) {
            const fs::path file = side / ("f" + std::to_string(i) + ".com");
            WriteFile(file, original_bytes);
            ASSERT_EQ(::chmod(file.c_str(), modes[i]), 0);
        }
    }
    // Taken after the chmod calls, which move the change time themselves.
    std::vector<struct stat> before;
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        before.push_back(StatOf(folder / ("f" + std::to_string(i) + ".com")));
    }
    RunSafety overlay;
    overlay.overlay = true;
    Attach(overlay);
    HostDos real_dos(nullptr);
    auto real = FolderVolume::Open(real_root.string(), false);
    ASSERT_TRUE(real.ok());
    // The second folder is attached under the same letter, so one DOS name works on both sides and
    // the answers can be compared directly.
    real_dos.Attach('E', std::move(real.value()));
    real_dos.ChooseStartDrive();
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE(::testing::Message() << "mode 0" << std::oct << modes[i]);
        const std::string name = "E:\\F" + std::to_string(i) + ".COM";
        // Each step on both: the same answers, the same attributes after it.
        constexpr auto read_only = static_cast<std::uint16_t>(attr_archive | attr_read_only);
        // The last step puts the first attribute back, as the walk does.
        const std::uint16_t first = real_dos.GetFileAttr(name).value_or(0xFF);
        EXPECT_EQ(dos->GetFileAttr(name).value_or(0xFF), first);
        // The steps set and clear read-only twice, clear it once more when it is already clear,
        // and end at the first attribute.
        for (const std::uint16_t attribute : std::array<std::uint16_t, 6>{
                 read_only, attr_archive, read_only, attr_archive, attr_archive, first}) {
            EXPECT_EQ(dos->SetFileAttr(name, attribute).error(),
                      real_dos.SetFileAttr(name, attribute).error());
            EXPECT_EQ(dos->GetFileAttr(name).value_or(0xFF),
                      real_dos.GetFileAttr(name).value_or(0xFF));
            auto real_open = real_dos.OpenFile(name, OpenMode::read_write);
            auto overlay_open = dos->OpenFile(name, OpenMode::read_write);
            // The open is compared as well, because a right attribute does not prove that the file
            // can be opened. The handles are closed at once with nothing written.
            EXPECT_EQ(overlay_open.error(), real_open.error());
            if (real_open.ok()) {
                (void)real_dos.CloseFile(real_open.value());
            }
            if (overlay_open.ok()) {
                (void)dos->CloseFile(overlay_open.value());
            }
        }
        const struct stat after = StatOf(folder / ("f" + std::to_string(i) + ".com"));
        EXPECT_EQ(after.st_mode & 07777, modes[i]);
        // An unchanged change time also rules out a mode that was changed and then put back. The
        // check is on the dry run's folder; the modes on the other side really change.
        EXPECT_TRUE(SameTime(after.st_ctim, before[i].st_ctim));
    }
}

TEST_F(FolderRepair, OverlayWritesAreSeenByTheRunAndNeverReachTheHost) {
    const fs::path file = folder / "sub" / "game.com";
    fs::create_directory(folder / "sub");
    WriteFile(file, original_bytes);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const struct stat before = StatOf(file);
    RunSafety overlay;
    overlay.overlay = true;
    FolderVolume& volume = Attach(overlay);
    EXPECT_EQ(dos->OpenFile("E:\\SUB\\GAME.COM", OpenMode::read_write).error(), dos_access_denied);
    ASSERT_TRUE(dos->SetFileAttr("E:\\SUB\\GAME.COM", attr_archive).ok());
    EXPECT_EQ(dos->GetFileAttr("E:\\SUB\\GAME.COM").value_or(0), attr_archive);

    FileHandle handle = OpenForWriting("E:\\SUB\\GAME.COM");
    WriteAt(handle, 20, repair_bytes);
    EXPECT_EQ(dos->FileLength(handle).value_or(0), 23U);
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    Bytes changed = original_bytes;
    changed.resize(20, 0);
    changed.insert(changed.end(), repair_bytes.begin(), repair_bytes.end());

    // A later open reads the overlay, and a second change starts from it.
    handle = OpenForWriting("E:\\SUB\\GAME.COM");
    Bytes read(64);
    read.resize(dos->ReadBlock(handle, read).value_or(0));
    EXPECT_EQ(read, changed);
    ASSERT_TRUE(dos->SeekFile(handle, 0).ok());
    ASSERT_TRUE(dos->TruncateFile(handle).ok());
    WriteAt(handle, 0, other_bytes);
    ASSERT_TRUE(dos->CloseFile(handle).ok());
    SearchRecord record;
    ASSERT_EQ(dos->SearchFirst("E:\\SUB\\GAME.COM", 0x3F, record).error(), dos_ok);
    EXPECT_EQ(record.size_bytes, other_bytes.size());
    EXPECT_EQ(record.attribute, attr_archive);
    ASSERT_TRUE(dos->SetFileAttr("E:\\SUB\\GAME.COM", attr_archive | attr_read_only).ok());
    EXPECT_EQ(dos->GetFileAttr("E:\\SUB\\GAME.COM").value_or(0), attr_archive | attr_read_only);
    // The run sees the folder afresh at each pass; the overlay stays.
    ASSERT_TRUE(volume.Reopen().ok());
    handle = dos->OpenFile("E:\\SUB\\GAME.COM", OpenMode::read_only).value_or(0);
    read.resize(64);
    read.resize(dos->ReadBlock(handle, read).value_or(0));
    EXPECT_EQ(read, other_bytes);
    ASSERT_TRUE(dos->CloseFile(handle).ok());

    const std::vector<OverlaidChange> changes = volume.OverlaidChanges();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].relative_path, "sub/game.com");
    UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
    ASSERT_TRUE(changes[0].write_whole(out.get()).ok());
    Bytes written(64);
    written.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::pread(out.get(), written.data(), written.size(), 0), 0)));
    EXPECT_EQ(written, other_bytes);

    const struct stat after = StatOf(file);
    EXPECT_THAT(ReadFile(file), SameBytes(original_bytes));
    EXPECT_EQ(after.st_mode & 07777, 0444U);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(SameTime(after.st_mtim, before.st_mtim));
    EXPECT_TRUE(SameTime(after.st_ctim, before.st_ctim));
    EXPECT_THAT(HostNames(folder / "sub"), ElementsAre("game.com"));
}

// The file phase over a folder, in-process, as the driver runs it; returns the screen log.
std::string Walk(HostDos& dos) {
    // The scanner runs against a fake machine over the given dos, so the same walk serves for the
    // dry run and for the real one.
    test::FakeMachine fake(dos);
    EXPECT_TRUE(dos.ChangeDirectory("E:\\").ok());
    EXPECT_EQ(test::ExitCodeOf([&] { ScanFiles(fake.machine, "E:"); }), -1);
    return fake.console.Log();
}

TEST_F(FolderRepair, ADryRunWalkRepairsInTheOverlayOnlyAndSeesItsRepairs) {
    const std::vector<test::InfectedSample> samples = test::InfectedSamples();
    ASSERT_EQ(samples.size(), 9U);
    test::AddInfectedSamples(folder);
    test::AddInfectedSamples(temp / "copy");
    const std::string read_only = samples[3].name;
    ASSERT_EQ(::chmod((folder / "PROGS" / read_only).c_str(), 0444), 0);
    ASSERT_EQ(::chmod((temp / "copy" / "PROGS" / read_only).c_str(), 0444), 0);
    std::map<std::string, struct stat> before;
    for (const test::InfectedSample& sample : samples) {
        before[sample.name] = StatOf(folder / "PROGS" / sample.name);
    }
    RunSafety overlay;
    overlay.overlay = true;
    FolderVolume& volume = Attach(overlay);

    EXPECT_THAT(Walk(*dos), HasSubstr("Encontrado:[ 9 ] Contaminado(s)."));
    // The second pass of the same run sees the repairs.
    ASSERT_TRUE(dos->ChangeDirectory("E:").ok());
    const std::string second = Walk(*dos);
    EXPECT_THAT(second, HasSubstr("Encontrado:[ 0 ] Contaminado(s)."));
    EXPECT_THAT(second, Not(HasSubstr("RETIRADO")));
    EXPECT_EQ(dos->GetFileAttr("E:\\PROGS\\" + read_only).value_or(0),
              attr_archive | attr_read_only);

    for (const test::InfectedSample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const fs::path file = folder / "PROGS" / sample.name;
        const struct stat after = StatOf(file);
        EXPECT_THAT(ReadFile(file), SameBytes(sample.infected));
        EXPECT_EQ(after.st_ino, before[sample.name].st_ino);
        EXPECT_EQ(after.st_mode, before[sample.name].st_mode);
        EXPECT_TRUE(SameTime(after.st_mtim, before[sample.name].st_mtim));
        EXPECT_TRUE(SameTime(after.st_ctim, before[sample.name].st_ctim));
    }
    EXPECT_EQ(HostNames(folder / "PROGS").size(), samples.size());

    // A real run over a copy of the folder writes what the overlay holds.
    HostDos real_dos(nullptr);
    auto real = FolderVolume::Open((temp / "copy").string(), false);
    ASSERT_TRUE(real.ok());
    real_dos.Attach('E', std::move(real.value()));
    real_dos.ChooseStartDrive();
    EXPECT_THAT(Walk(real_dos), HasSubstr("Encontrado:[ 9 ] Contaminado(s)."));
    EXPECT_EQ(ModeOf(temp / "copy" / "PROGS" / read_only), 0444U);

    std::map<std::string, Bytes> overlaid;
    for (const OverlaidChange& change : volume.OverlaidChanges()) {
        UniqueFd out(::memfd_create("out", MFD_CLOEXEC));
        ASSERT_TRUE(change.write_whole(out.get()).ok()) << change.relative_path;
        struct stat status {};
        ASSERT_EQ(::fstat(out.get(), &status), 0);
        Bytes bytes(static_cast<std::size_t>(status.st_size));
        ASSERT_EQ(::pread(out.get(), bytes.data(), bytes.size(), 0), status.st_size);
        overlaid[change.relative_path] = bytes;
    }
    ASSERT_EQ(overlaid.size(), samples.size());
    for (const test::InfectedSample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const Bytes real_bytes = ReadFile(temp / "copy" / "PROGS" / sample.name);
        EXPECT_TRUE(real_bytes == sample.clean);
        EXPECT_TRUE(overlaid["PROGS/" + sample.name] == real_bytes);
    }
    EXPECT_THAT(messages.Text(), IsEmpty());
}

}  // namespace
}  // namespace velmo
