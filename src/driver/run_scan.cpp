#include "driver/run_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/drive_loop.h"
#include "machine/cp437.h"
#include "machine/host/archive_volume.h"
#include "machine/host/backup_directory.h"
#include "machine/host/compressed_image.h"
#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/folder_volume.h"
#include "machine/host/gdb_memory.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/image_drive.h"
#include "machine/host/memory_image.h"
#include "machine/host/output_directory.h"
#include "machine/host/run_safety.h"
#include "machine/host/terminal.h"
#include "machine/host/unique_fd.h"

namespace velmo {

namespace {

// The memory as the memory phase reads it: the first MiB and the 64 KiB above it.
constexpr std::uint32_t memory_digest_bytes = 0x110000 - 0x10;

std::optional<Digest> MemoryDigest(MemoryServices& memory) {
    Sha256 digest;
    constexpr std::uint32_t block_bytes = 4096;
    std::array<std::uint8_t, block_bytes> block{};
    for (std::uint32_t base = 0; base < memory_digest_bytes; base += block_bytes) {
        const std::uint32_t count = std::min(block_bytes, memory_digest_bytes - base);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t linear = base + i;
            block[i] = memory.PeekByte(RealAddress{static_cast<std::uint16_t>(linear >> 4),
                                                   static_cast<std::uint16_t>(linear & 0xF)});
        }
        digest.Update(std::span<const std::uint8_t>(block.data(), count));
    }
    return digest.Final();
}

// The directory part of a path below the output directory ("" for a bare name).
std::string DirectoryPart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The item of an object the line names that cannot be opened, with its one problem: of the
// kind given ("unsupported", a format velmo cannot read; "unreadable") and why. An object of no
// drive (letter 0, the memory) belongs to the first item, as what it finds does.
ItemRecords UnopenedItem(const CommandLine& line, const ScanSettings& settings, char letter,
                         const std::string& path, std::string_view kind,
                         const std::string& detail) {
    ItemRecords item;
    item.item = settings.item ? settings.item_name : path;
    const std::string drive = letter != 0 ? std::string(1, letter) + ":" : std::string();
    for (const DriveParameter& parameter : line.parameters) {
        if (!settings.item && (letter == 0 || parameter.drive == drive)) {
            item.item = parameter.typed;
            break;
        }
    }
    item.records.push_back(nlohmann::ordered_json{
        {"record", "problem"},
        {"item", item.item},
        {"drive", drive},
        {"object", path},
        {"kind", kind},
        {"detail", detail},
    });
    item.problems = 1;
    return item;
}

// The outcome of a run that ends because an object the line names cannot be opened: exit code
// 64, and in the report a problem of that object, so that it never reads as a clean run. The
// item of an image's next partition still sees what the items before this one changed.
ScanOutcome NotOpened(const CommandLine& line, const ScanSettings& settings, char letter,
                      const std::string& path, std::string_view kind, const std::string& detail) {
    ScanOutcome outcome{exit_usage, {}, {}, std::string(settings.carried_changes)};
    if (settings.collect) {
        outcome.items.push_back(UnopenedItem(line, settings, letter, path, kind, detail));
    }
    return outcome;
}

// Why an object cannot be opened, as its error line and its problem tell it.
std::string CannotBeOpened(DosError error) {
    const std::string_view name = DosErrorName(error);
    return "cannot be opened (DOS error " + std::to_string(static_cast<unsigned>(error)) +
           (name.empty() ? std::string() : ", " + std::string(name)) + ")";
}

// One archive of those a drive parameter names: the archive named, or one within it (held as
// stored), with its folder-like drive when it has one.
struct ArchiveLevel {
    std::string name;  // below the archive named ("" for that one)
    const ArchiveLevel* parent = nullptr;
    std::vector<std::uint8_t> stored;
    bool writable = false;
    bool damaged = false;  // read only up to a member that cannot be read
    std::string format_name;
    char letter = 0;
    ArchiveVolume* volume = nullptr;
    // The place in its archive order (from 0) of each image member, by its number (from 1),
    // with the compression the member is stored in.
    std::map<unsigned, std::pair<std::size_t, int>> image_places;
    // The archives within it, by their place.
    std::map<std::size_t, const ArchiveLevel*> nested;

    [[nodiscard]] bool Writes() const { return writable && !damaged; }
    // For a line: "a zip archive", "a 7-Zip archive within the archive (INNER.7Z)".
    [[nodiscard]] std::string Described() const {
        return "a " + format_name + " archive" +
               (name.empty() ? std::string() : " within the archive (" + name + ")");
    }
};

// An archive named as a drive parameter: its folder-like drive, the drives of its image
// members, the archives within it, and what --output writes of it: the archive anew, with the
// repaired bytes of the members the run changed (an archive within it written anew in memory
// with its own).
class ArchiveOutput final : public Overlaid {
public:
    std::string path;
    UniqueFd fd;             // the archive as it was read, written anew from
    struct stat read_as {};  // the archive when it was read
    // False for a run of an archive within it alone (an item of its own under --each): the
    // archive's own item writes it.
    bool written = true;
    std::vector<std::unique_ptr<ArchiveLevel>> levels;  // the archive named first
    std::vector<const ImageStore*> images;

    // The archive a drive is, or holds the image member the drive is.
    [[nodiscard]] const ArchiveLevel* LevelOf(char letter, const ImageStore* store) const {
        const bool ours = std::find(images.begin(), images.end(), store) != images.end();
        for (const auto& level : levels) {
            if ((level->letter != 0 && level->letter == letter) ||
                (ours && level->image_places.contains(store->archive_member_number()))) {
                return level.get();
            }
        }
        return nullptr;
    }

    std::vector<OverlaidChange> OverlaidChanges() override {
        if (!written || levels.empty() || !levels.front()->Writes()) {
            return {};
        }
        std::map<std::size_t, std::vector<std::uint8_t>> replaced;
        const Status made = Changed(*levels.front(), replaced);
        if (made.ok() && replaced.empty()) {
            return {};
        }
        OverlaidChange change;
        change.relative_path = std::filesystem::path(path).filename().string();
        change.write_whole = [this, made, replaced = std::move(replaced)](int out_fd) -> Status {
            if (!made.ok()) {
                std::fprintf(stderr,
                             "velmo: %s: an archive or image within it cannot be written anew: "
                             "not written\n",
                             path.c_str());
                return made;
            }
            // An archive changed since it was read is not written from: its members may no
            // longer be the ones repaired.
            struct stat now {};
            if (::fstat(fd.get(), &now) != 0 || now.st_size != read_as.st_size ||
                now.st_mtim.tv_sec != read_as.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != read_as.st_mtim.tv_nsec) {
                std::fprintf(stderr, "velmo: %s: changed during the run: not written\n",
                             path.c_str());
                return Status::Failure(dos_general_failure);
            }
            return WriteRepairedArchive(fd.get(), out_fd, replaced);
        };
        return {std::move(change)};
    }

private:
    // The members of level the run changed, by their place, as they are to be stored: an
    // image compressed as it was, an archive within written anew with its own changes (one
    // velmo cannot write keeps its bytes: its repairs are reported as not delivered).
    Status Changed(const ArchiveLevel& level,
                   std::map<std::size_t, std::vector<std::uint8_t>>& replaced) const {
        if (level.volume != nullptr) {
            replaced = level.volume->Changed();
        }
        for (const ImageStore* store : images) {
            const auto place = level.image_places.find(store->archive_member_number());
            const std::optional<std::vector<std::uint8_t>> bytes = store->changed_member();
            if (!bytes || place == level.image_places.end()) {
                continue;
            }
            const auto [at, filter] = place->second;
            if (filter == 0) {
                replaced[at] = *bytes;
            } else if (!WriteCompressedImage(filter, *bytes, replaced[at]).ok()) {
                return Status::Failure(dos_general_failure);
            }
        }
        for (const auto& [at, inner] : level.nested) {
            if (!inner->Writes()) {
                continue;
            }
            std::map<std::size_t, std::vector<std::uint8_t>> changed;
            if (!Changed(*inner, changed).ok()) {
                return Status::Failure(dos_general_failure);
            }
            if (!changed.empty() &&
                !WriteRepairedArchive(inner->stored, changed, replaced[at]).ok()) {
                return Status::Failure(dos_general_failure);
            }
        }
        return {};
    }
};

// What a run attaches: the drives, their images and the memory, with the objects whose
// overlay changes --output writes (and their prefix below DIR: "" for an image or memory
// image, the drive letter for a folder).
struct Attached {
    // The archives named as drive parameters, by the letter of their folder-like drive (first:
    // they point into the drives and go last).
    std::vector<std::unique_ptr<ArchiveOutput>> archives;
    HostDos dos{stderr};
    HostDisks disks;
    // The images by their letters, for the report's host paths and boot record digests.
    std::map<char, std::shared_ptr<ImageDrive>> images;
    std::unique_ptr<MemoryImage> memory_image;
    std::unique_ptr<RemoteMemory> remote_memory;
    std::vector<std::pair<std::string, Overlaid*>> overlaid;
    // The folders attached as drives, for the report of the repairs they drop.
    std::vector<FolderVolume*> folders;
};

// Attaches the disks of the line; on failure, the outcome the run ends with.
std::optional<ScanOutcome> AttachDisks(const CommandLine& line, const ScanSettings& settings,
                                       const RunSafety& safety, Attached& attached) {
    for (const Attachment& disk : line.disks) {
        std::optional<DiskGeometry> geometry;
        for (const Geometry& given : line.geometries) {
            if (given.letter == disk.letter) {
                geometry = given.disk;
            }
        }
        auto drive = ImageDrive::Open(disk.path, disk.letter, safety, geometry, disk.partition,
                                      disk.member, settings.carried_changes);
        if (!drive.ok()) {
            const ImageError& failed = drive.error();
            const std::string why = CannotBeOpened(failed.dos_error);
            std::fprintf(stderr, "velmo: --disk %c=%s: %s\n", disk.letter, disk.path.c_str(),
                         why.c_str());
            if (failed.dos_error == dos_unknown_media) {
                return NotOpened(line, settings, disk.letter, disk.path, "unsupported",
                                 failed.refusal);
            }
            return NotOpened(line, settings, disk.letter, disk.path, "unreadable", why);
        }
        const std::shared_ptr<ImageDrive>& image = drive.value();
        attached.overlaid.emplace_back(
            settings.item ? DirectoryPart(settings.output_item) : std::string(), &image->store());
        // A run of its own tells of the partitions it leaves; under --each they are items.
        // The partitions of an image member of an archive are not items of their own.
        image->SetTellFurtherPartitions(!settings.item || !image->store().archive_member().empty());
        image->SetArchiveMembersAreItems(disk.member != 0);
        attached.images[disk.letter] = image;
        attached.disks.Attach(BiosDriveOf(disk.letter), image);
        attached.dos.Attach(disk.letter, image->MakeVolume(image));
    }
    return std::nullopt;
}

// The level of an archive (its members that are no disk image) as the folder-like drive the
// attachment gives it a letter for.
void AttachArchiveLevel(const CommandLine& line, const ScanSettings& settings,
                        const std::string& path, const Attachment& attachment, ArchiveLevel& level,
                        ArchiveContents contents, Attached& attached) {
    const std::string shown = path + (level.name.empty() ? std::string() : "!" + level.name);
    if (!contents.refusal.empty()) {
        std::fprintf(stderr, "velmo: %s: %s\n", shown.c_str(), contents.refusal.c_str());
    }
    const std::string refusal = contents.refusal;
    auto volume = std::make_unique<ArchiveVolume>(shown, std::move(contents), line.read_only);
    if (!refusal.empty()) {
        volume->NoteNotExamined(refusal);
    }
    // Under --each they are items of their own.
    for (std::size_t left = 0; left < attachment.members_left.size(); ++left) {
        if (!settings.item) {
            volume->NoteNotExamined(
                attachment.members_left[left] + " (no drive letter was free for this " +
                (attachment.members_left_numbers[left] >= nested_archive_offset ? "archive)"
                                                                                : "image)"));
        }
    }
    level.letter = attachment.letter;
    level.volume = volume.get();
    attached.dos.Attach(attachment.letter, std::move(volume));
}

// The archive named by folder, with the archives within it: each of them that has a drive
// letter among the folders of the line a folder-like drive. An archive is read once, for the
// first of its drives. False when it cannot be read.
bool AttachArchive(const CommandLine& line, const ScanSettings& settings, const Attachment& folder,
                   Attached& attached) {
    for (const auto& archive : attached.archives) {
        if (archive->path == folder.path) {
            return true;
        }
    }
    auto archive = std::make_unique<ArchiveOutput>();
    archive->path = folder.path;
    archive->fd = UniqueFd(::open(folder.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const bool opened = archive->fd.valid() && ::fstat(archive->fd.get(), &archive->read_as) == 0;
    auto top = std::make_shared<ArchiveContents>(
        opened ? ReadArchiveMembers(archive->fd.get(), true) : ArchiveContents{});
    if (!top->archive) {
        std::fprintf(stderr, "velmo: %s: cannot be read as an archive\n", folder.path.c_str());
        return false;
    }
    // The drive letters of the archive and of those within it.
    std::map<unsigned, const Attachment*> drives;
    for (const Attachment& other : line.folders) {
        if (other.archive && other.path == folder.path) {
            drives[other.nested] = &other;
        }
    }
    archive->written = drives.contains(0);
    std::vector<std::pair<ArchiveLevel*, std::shared_ptr<ArchiveContents>>> pending;
    archive->levels.push_back(std::make_unique<ArchiveLevel>());
    pending.emplace_back(archive->levels.back().get(), top);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        ArchiveLevel* level = pending[i].first;
        const std::shared_ptr<ArchiveContents> contents = pending[i].second;
        level->name = contents->nested_name;
        level->writable = contents->writable;
        level->damaged = !contents->complete;
        level->format_name = contents->format_name;
        level->stored = std::move(contents->stored);
        for (std::size_t place = 0; place < contents->members.size(); ++place) {
            const ArchiveMember& member = contents->members[place];
            if (member.kind == ArchiveMember::Kind::image) {
                level->image_places[member.image_number] = {place, member.filter};
            } else if (member.kind == ArchiveMember::Kind::archive) {
                archive->levels.push_back(std::make_unique<ArchiveLevel>());
                archive->levels.back()->parent = level;
                level->nested[place] = archive->levels.back().get();
                pending.emplace_back(archive->levels.back().get(), member.nested);
            }
        }
        const auto drive = drives.find(contents->nested_number);
        if (drive != drives.end()) {
            AttachArchiveLevel(line, settings, folder.path, *drive->second, *level,
                               std::move(*contents), attached);
        }
    }
    for (const auto& [letter, image] : attached.images) {
        if (!image->store().archive_member().empty() && image->store().path() == folder.path) {
            archive->images.push_back(&image->store());
        }
    }
    attached.overlaid.emplace_back(
        settings.item ? DirectoryPart(settings.output_item) : std::string(), archive.get());
    attached.archives.push_back(std::move(archive));
    return true;
}

// Attaches the folders of the line; on failure, the outcome the run ends with.
std::optional<ScanOutcome> AttachFolders(const CommandLine& line, const ScanSettings& settings,
                                         const RunSafety& safety, Attached& attached) {
    for (const Attachment& folder : line.folders) {
        if (folder.archive) {
            if (!AttachArchive(line, settings, folder, attached)) {
                return NotOpened(line, settings, folder.letter, folder.path, "unreadable",
                                 "cannot be read as an archive");
            }
            continue;
        }
        auto volume = FolderVolume::Open(folder.path, safety);
        if (!volume.ok()) {
            const std::string why = CannotBeOpened(volume.error());
            std::fprintf(stderr, "velmo: --folder %c=%s: %s\n", folder.letter, folder.path.c_str(),
                         why.c_str());
            return NotOpened(line, settings, folder.letter, folder.path, "unreadable", why);
        }
        attached.overlaid.emplace_back(
            settings.item ? settings.output_item : std::string(1, folder.letter),
            volume.value().get());
        attached.folders.push_back(volume.value().get());
        attached.dos.Attach(folder.letter, std::move(volume.value()));
    }
    return std::nullopt;
}

// Opens the memory the line names, if any; on failure, the outcome the run ends with.
std::optional<ScanOutcome> AttachMemory(const CommandLine& line, const ScanSettings& settings,
                                        const RunSafety& safety, Attached& attached) {
    if (!line.memory) {
        return std::nullopt;
    }
    // A running PC is stopped from the moment it is attached: a signal that arrives while its
    // memory is read ends the run as any other does, and the machine is let go on. The handlers
    // are the run's from here on.
    InstallSignalHandlers();
    const bool remote = line.memory->rfind(gdb_prefix, 0) == 0;
    HostError error;
    if (remote) {
        auto opened = RemoteMemory::Open(line.memory->substr(gdb_prefix.size()), safety);
        if (opened.ok()) {
            attached.remote_memory = std::move(opened.value());
        } else {
            error = opened.error();
        }
    } else {
        auto opened = MemoryImage::Open(*line.memory, safety);
        if (opened.ok()) {
            attached.memory_image = std::move(opened.value());
        } else {
            error = opened.error();
        }
    }
    if (!attached.remote_memory && !attached.memory_image) {
        std::fprintf(stderr, "velmo: --memory %s: %s\n", line.memory->c_str(), error.text.c_str());
        return NotOpened(line, settings, 0, *line.memory, "unreadable", error.text);
    }
    if (attached.memory_image) {
        attached.overlaid.emplace_back("", attached.memory_image.get());
    }
    if (attached.remote_memory && !attached.remote_memory->Unread().empty()) {
        std::fprintf(stderr, "velmo: warning: --memory %s: %s\n", line.memory->c_str(),
                     attached.remote_memory->Unread().c_str());
    }
    return std::nullopt;
}

// What the run will not write, said before it starts.
void SayWhatStaysUnwritten(const CommandLine& line, const ScanSettings& settings,
                           const RunSafety& safety, const Attached& attached) {
    // A collection says it once, for all its items.
    if (!settings.item && line.output_dir) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the changed objects are "
                     "written to %s at the end\n",
                     durable::Shown(*line.output_dir).c_str());
    } else if (!settings.item && line.dry_run) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the report is what a real run "
                     "would show\n");
    }
    for (const std::string& warning : line.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    // The memory phase disarms what it finds all the same, in a private copy, so that the
    // drives after it see the memory as it would then be; the report of such a disarm is not
    // true of the memory, and the user is told so.
    const char* unchanged = nullptr;
    if (attached.memory_image && !attached.memory_image->writable()) {
        unchanged = "the image";
    } else if (attached.remote_memory && !attached.remote_memory->writable()) {
        unchanged = "the machine";
    }
    if (unchanged != nullptr && !safety.overlay) {
        std::fprintf(stderr,
                     "velmo: warning: --memory %s is write-protected: what the memory phase "
                     "disarms is changed in a private copy only, %s stays as it was\n",
                     line.memory->c_str(), unchanged);
    }
}

// The host paths and digests of the objects, for a report that gives them.
void AddDigestSources(const CommandLine& line, Attached& attached, MemoryServices* memory,
                      ReportSources& sources) {
    attached.dos.KeepFileFacts();
    sources.disk_path_of = [&images = attached.images](char letter) {
        const auto found = images.find(letter);
        if (found == images.end()) {
            return std::string();
        }
        const ImageStore& store = found->second->store();
        return store.archive_member().empty() ? store.path()
                                              : store.path() + "!" + store.archive_member();
    };
    sources.boot_digest = [&images = attached.images](char letter) -> std::optional<Digest> {
        const auto found = images.find(letter);
        SectorBuffer sector{};
        if (found == images.end() || !found->second->ReadSector(0, 0, 1, sector)) {
            return std::nullopt;
        }
        return Sha256Of(sector);
    };
    sources.memory_path = line.memory.value_or("");
    sources.memory_digest = [memory] { return MemoryDigest(*memory); };
}

// Why a repair on the drive of `letter` changed a private copy only, when the drive is in an
// archive (`level` of `archive`) or a compressed file; nothing when --output writes it.
std::string InArchiveProblem(const CommandLine& line, const Attached& attached, char letter,
                             const ArchiveOutput* archive, const ArchiveLevel* level) {
    if (level != nullptr) {
        // The innermost archive on the way out that velmo does not write names why.
        for (const ArchiveLevel* at = level; at != nullptr; at = at->parent) {
            if (at->damaged) {
                return "in " + at->Described() +
                       " with members that cannot be read, which velmo does not write: the "
                       "repair changed a private copy only";
            }
            if (!at->writable) {
                return "in " + at->Described() +
                       ", which velmo cannot write: the repair changed a private copy only";
            }
        }
        if (!archive->written) {
            return "in " + level->Described() +
                   ", which is never written in place; no drive letter was free for it in "
                   "the archive's own item, so --output does not take its repairs either: "
                   "the repair changed a private copy only";
        }
        if (line.output_dir) {
            return {};
        }
        return "in " + level->Described() +
               ", which is never changed in place: the repair changed a private copy "
               "only (--output DIR writes the repaired archive)";
    }
    const auto found = attached.images.find(letter);
    if (found == attached.images.end()) {
        return {};
    }
    const ImageStore& store = found->second->store();
    if (!store.archive_member().empty()) {
        return "member " + store.archive_member() + " of a " + store.archive_format() +
               " archive, which is never written in place; no drive letter was free for it "
               "in the archive's own item, so --output does not take its repairs either: "
               "the repair changed a private copy only";
    }
    if (line.output_dir) {
        return {};
    }
    return "inside a compressed file that is never changed in place: the repair changed a "
           "private copy only (--output DIR writes the repaired copy)";
}

// Which drives are in an archive or a compressed file, and why their repairs stay private.
void AddArchiveSources(const CommandLine& line, const Attached& attached, ReportSources& sources) {
    // The archive a drive belongs to (the archive named as a drive parameter, or one within
    // it), and whether that archive's run writes it.
    const auto archive_of =
        [&archives = attached.archives, &images = attached.images](
            char letter) -> std::pair<const ArchiveOutput*, const ArchiveLevel*> {
        const auto found = images.find(letter);
        const ImageStore* store = found != images.end() ? &found->second->store() : nullptr;
        for (const auto& archive : archives) {
            if (const ArchiveLevel* level = archive->LevelOf(letter, store)) {
                return {archive.get(), level};
            }
        }
        return {nullptr, nullptr};
    };
    sources.in_archive_problem = [&line, &attached, archive_of](char letter) -> std::string {
        const auto [archive, level] = archive_of(letter);
        return InArchiveProblem(line, attached, letter, archive, level);
    };
    sources.drive_in_archive = [&images = attached.images, archive_of](char letter) {
        const auto found = images.find(letter);
        return archive_of(letter).second != nullptr ||
               (found != images.end() && found->second->store().compressed());
    };
}

// The item of the drive parameter at index (from 0): under --each the item's name, else the
// parameter as typed. An image member of an archive is the item ARCHIVE!MEMBER, and so is an
// archive within it (ARCHIVE!INNER, ARCHIVE!INNER!MEMBER).
std::string ItemOfParameter(const CommandLine& line, const ScanSettings& settings,
                            const std::map<char, std::shared_ptr<ImageDrive>>& images,
                            std::size_t index) {
    std::string name = settings.item                    ? settings.item_name
                       : index < line.parameters.size() ? line.parameters[index].typed
                                                        : std::string();
    if (index < line.parameters.size() && !line.parameters[index].drive.empty()) {
        const char letter = line.parameters[index].drive[0];
        const auto found = images.find(letter);
        if (found != images.end() && !found->second->store().archive_member().empty()) {
            name += "!" + found->second->store().archive_member();
        }
        for (const Attachment& folder : line.folders) {
            if (folder.letter == letter && folder.nested != 0) {
                name += "!" + folder.nested_name;
            }
        }
    }
    return name;
}

// Where the report finds the host facts of the attached objects.
ReportSources SourcesOf(const CommandLine& line, const ScanSettings& settings,
                        const RunSafety& safety, Attached& attached, MemoryServices* memory) {
    ReportSources sources;
    sources.dos = &attached.dos;
    if (settings.digests) {
        AddDigestSources(line, attached, memory, sources);
    }
    sources.item_of = [&line, &settings, &images = attached.images](int parameter) {
        return ItemOfParameter(line, settings, images, static_cast<std::size_t>(parameter - 1));
    };
    sources.drive_write_protected = [&line, &images = attached.images](char letter) {
        const auto found = images.find(letter);
        return line.read_only || (found != images.end() && !found->second->store().writable());
    };
    // Asked at each memory object: a memory image whose repair could not be made final is
    // changed in a private copy from then on.
    if (attached.memory_image) {
        const bool refused =
            line.read_only || (safety.overlay && !attached.memory_image->could_write());
        sources.memory_write_protected = [refused, overlay = safety.overlay,
                                          image = attached.memory_image.get()] {
            return refused || (!overlay && !image->writable());
        };
    } else if (attached.remote_memory) {
        // Asked at each memory object too: a write the machine did not take leaves the rest
        // of the run with a private copy.
        sources.memory_write_protected = [read_only = line.read_only, overlay = safety.overlay,
                                          remote = attached.remote_memory.get()] {
            return read_only || (!overlay && !remote->writable());
        };
    }
    sources.dry_run = safety.overlay;
    AddArchiveSources(line, attached, sources);
    return sources;
}

// Under --each the further partitions of an image item's disk, as it was found.
std::vector<unsigned> FurtherPartitions(const CommandLine& line, const ScanSettings& settings,
                                        const Attached& attached) {
    std::vector<unsigned> further;
    for (const auto& [letter, image] : attached.images) {
        const ImageStore& store = image->store();
        if (settings.item && store.archive_member().empty() && image->partition() == 0) {
            further = image->further_partitions();
        }
    }
    // Under --each the image members of an archive that no drive letter was free for.
    for (const Attachment& folder : line.folders) {
        if (settings.item && folder.archive) {
            for (const unsigned number : folder.members_left_numbers) {
                further.push_back(archive_member_base + number);
            }
        }
    }
    return further;
}

// The memory the run scans: the memory image's, the PC's held through its GDB stub, or none.
MemoryServices& MemoryOf(Attached& attached, NoMemory& none) {
    if (attached.memory_image) {
        return *attached.memory_image;
    }
    if (attached.remote_memory) {
        return *attached.remote_memory;
    }
    return none;
}

// Under --each, what the item of an image's next partition starts from: the changes the run
// made to the image's private copy (the image's further partitions are items of their own, run
// after this one, and a real run would have them see its repairs).
std::string ChangesHandedOn(const ScanSettings& settings, const std::vector<unsigned>& further,
                            const Attached& attached) {
    const bool partitions_follow = settings.hand_on_changes ||
                                   std::any_of(further.begin(), further.end(), [](unsigned number) {
                                       return number < archive_member_base;
                                   });
    if (!settings.item || !partitions_follow) {
        return {};
    }
    for (const auto& [letter, image] : attached.images) {
        if (image->store().archive_member().empty()) {
            return image->store().CarriedChanges();
        }
    }
    return {};
}

}  // namespace

// The program's parameters as DOS sees them (code page 437) with the drive each names: as typed,
// or under --each the item each drive is, so that each item's section is headed by its name.
std::vector<HostParameter> ProgramParameters(const CommandLine& line, const ScanSettings& settings,
                                             const Attached& attached) {
    std::vector<HostParameter> parameters;
    parameters.reserve(line.parameters.size());
    for (std::size_t i = 0; i < line.parameters.size(); ++i) {
        const std::string shown = settings.item
                                      ? ItemOfParameter(line, settings, attached.images, i)
                                      : line.parameters[i].typed;
        parameters.push_back(HostParameter{Utf8ToCp437(shown), line.parameters[i].drive});
    }
    return parameters;
}

TerminalOptions ConsoleOptions(const CommandLine& line, const ScanSettings& settings) {
    TerminalOptions options;
    options.mode = line.console.value_or(isatty(STDOUT_FILENO) != 0 ? ConsoleMode::terminal
                                                                    : ConsoleMode::plain);
    options.quiet = line.quiet;
    options.batch = line.batch;
    options.capture = settings.console_capture;
    return options;
}

// Every attached object tells the report what it finds out of the phases' sight.
void ConnectReport(RunReport& report, Attached& attached) {
    attached.dos.SetReport(&report);
    for (auto& [letter, image] : attached.images) {
        image->SetReport(&report);
    }
    for (FolderVolume* folder : attached.folders) {
        folder->SetReport(&report);
    }
    for (const auto& archive : attached.archives) {
        for (const auto& level : archive->levels) {
            if (level->volume != nullptr) {
                level->volume->SetReport(&report);
            }
        }
    }
}

// A run that did not end by its own choice of exit code says so in the report.
void ReportHowTheRunEnded(RunReport& report, int code) {
    if (code == exit_break) {
        const int asked = exit_guard::AskedEnding();
        report.Problem(ProblemKind::interrupted, "",
                       asked == 0 ? std::string("the run was ended by Ctrl-Break")
                                  : std::string("the run was ended by SIG") + sigabbrev_np(asked));
    } else if (code != 0 && code != 1) {
        report.Problem(ProblemKind::not_examined, "",
                       "the run ended with DOS error " + std::to_string(code));
    }
}

// --output: every changed object written below DIR, and the code a failure gives a run that
// ended well; what could not be written comes back, each line a problem that says why.
std::vector<std::string> WriteOutputOf(const CommandLine& line, Attached& attached, int& code) {
    std::vector<std::string> unwritten;
    if (!line.output_dir) {
        return unwritten;
    }
    const Status written = WriteOutput(*line.output_dir, attached.overlaid, stderr, &unwritten);
    if (!written.ok() && code == 0) {
        code = written.error();
    }
    const std::string named = "--output " + durable::Shown(*line.output_dir) + ": ";
    for (std::string& failure : unwritten) {
        failure.insert(0, named);
    }
    return unwritten;
}

ScanOutcome RunScan(const CommandLine& line, const ScanSettings& settings) {
    // What the run may change, and where the originals go: the one place it is decided.
    BackupDirectory backup_directory(line.backup_dir, stderr);
    const bool overlay = line.dry_run || line.output_dir.has_value();
    const RunSafety safety{
        .read_only = line.read_only,
        .overlay = overlay,
        .backups = (line.no_backup || overlay) ? nullptr : &backup_directory,
        .messages = stderr,
    };
    Attached attached;
    if (auto failed = AttachDisks(line, settings, safety, attached)) {
        return std::move(*failed);
    }
    if (auto failed = AttachFolders(line, settings, safety, attached)) {
        return std::move(*failed);
    }
    if (auto failed = AttachMemory(line, settings, safety, attached)) {
        return std::move(*failed);
    }
    HostDos& dos = attached.dos;
    dos.ChooseStartDrive();
    SayWhatStaysUnwritten(line, settings, safety, attached);

    HostProgram program(ProgramParameters(line, settings, attached));

    InstallSignalHandlers();
    HostTerminal terminal(ConsoleOptions(line, settings), program);
    NoMemory no_memory;
    MemoryServices* memory = &MemoryOf(attached, no_memory);
    ReportSources sources = SourcesOf(line, settings, safety, attached, memory);
    RunReport report(std::move(sources));
    if (settings.collect) {
        ConnectReport(report, attached);
    }
    HostDisks& disks = attached.disks;
    Machine machine{disks,    *memory,
                    dos,      terminal,
                    terminal, terminal,
                    program,  settings.collect ? static_cast<ReportServices&>(report) : NoReport()};

    const std::vector<unsigned> further = FurtherPartitions(line, settings, attached);
    int code = 0;
    try {
        if (settings.item) {
            RunItem(machine);
        } else {
            RunProgram(machine);
        }
    } catch (const ProgramExit& exit) {
        code = exit.code;
    }
    terminal.Finish();
    const int run_code = code;
    const std::vector<std::string> unwritten = WriteOutputOf(line, attached, code);
    const std::string changes = ChangesHandedOn(settings, further, attached);
    if (settings.collect) {
        for (const std::string& failure : unwritten) {
            report.Problem(ProblemKind::repair_failed, "", failure);
        }
        ReportHowTheRunEnded(report, run_code);
        report.CloseAtEnd();
    }
    // Every way out comes here: the drives and the memory image go now, and with them any repair
    // still in progress is rolled back (a fatal report that ended the program in the middle of
    // one leaves nothing half done).
    dos = HostDos(stderr);
    disks = HostDisks();
    attached.memory_image.reset();
    backup_directory.Finish(stderr);

    std::vector<ItemRecords> items;
    if (settings.collect) {
        items = report.Finish();
    }
    return ScanOutcome{code, std::move(items), further, changes};
}

}  // namespace velmo
