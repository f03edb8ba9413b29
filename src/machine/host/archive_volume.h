// The members of an archive that are no disk image nor archive, as one DOS drive whose tree is
// their paths: held in memory only, never written to the host, whatever their names. A name
// that is no 8.3 name shows by an alias, as a host folder's does. The members that cannot be
// examined (a link, a device, a name that is no plain path below the archive, a packed file
// whose contents are not read) are named in one not-examined problem; the disks velmo does not
// read within an archive (an ImageDisk file, a virtual machine disk) in one unsupported problem.
// Every change stays in memory; --output writes the archive anew with them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machine/host/compressed_image.h"
#include "machine/host/dos_names.h"
#include "machine/host/volume.h"
#include "machine/report.h"

namespace velmo {

struct ArchiveTree;

class ArchiveVolume final : public Volume {
public:
    // archive_path names the archive in host paths (ARCHIVE!PATH) and lines; the members are
    // contents' (read with their bytes). Under read_only every write fails with 150.
    ArchiveVolume(std::string archive_path, ArchiveContents contents, bool read_only);
    ~ArchiveVolume() override;
    ArchiveVolume(const ArchiveVolume&) = delete;
    ArchiveVolume& operator=(const ArchiveVolume&) = delete;

    // The members stay as the run made them.
    Status Reopen() override { return {}; }
    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override;
    Status CheckDirectory(const DosPath& directory) override;
    Result<std::uint8_t> GetAttr(const DosPath& path) override;
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override;
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override;
    // ARCHIVE!PATH/IN/ARCHIVE.
    [[nodiscard]] std::string HostPathOf(const DosPath& path) override;

    // The not-examined problem goes to report, when given, at the first listing of the root.
    void SetReport(ReportServices* report) { report_ = report; }
    // One more thing of the archive the run does not examine, named in that problem.
    void NoteNotExamined(std::string what) { not_examined_.push_back(std::move(what)); }
    // The members whose bytes the run changed, by their place in archive order (from 0).
    [[nodiscard]] std::map<std::size_t, std::vector<std::uint8_t>> Changed() const;

private:
    // One problem of the kind naming the members, told on standard error too.
    void Tell(ProblemKind kind, const std::string& why, const std::vector<std::string>& members);

    std::string archive_path_;
    std::string format_name_;
    bool read_only_;
    std::unique_ptr<ArchiveTree> tree_;
    std::vector<std::string> not_examined_;
    std::vector<std::string> unsupported_;
    ReportServices* report_ = nullptr;
    bool told_ = false;
};

}  // namespace velmo
