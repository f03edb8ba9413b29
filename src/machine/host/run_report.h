// The run's report for scripts (--report): what the phases told of the objects they examined,
// with what only the host knows of them (the host file an object lives in, the digests of its
// bytes before and after the run), kept as records per item until the run ends.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/host/sha256.h"
#include "machine/report.h"

namespace velmo {

class HostDos;

// The verdict bits: something was found; something was not examined or not changed.
inline constexpr int verdict_found = 1;
inline constexpr int verdict_problem = 2;

// The records of one item, in the order they were made.
struct ItemRecords {
    std::string item;
    std::vector<nlohmann::ordered_json> records;  // finding and problem records
    int findings = 0;
    int problems = 0;
    [[nodiscard]] int Verdict() const {
        return (findings > 0 ? verdict_found : 0) | (problems > 0 ? verdict_problem : 0);
    }
};

// What the report asks of the host about the attached objects.
struct ReportSources {
    HostDos* dos = nullptr;
    // The item a drive parameter (counted from 1) belongs to: the path or drive as given.
    std::function<std::string(int parameter)> item_of;
    // The host file of a drive's BIOS disk, and of the memory.
    std::function<std::string(char letter)> disk_path_of;
    std::string memory_path;
    // Digests of the boot record of a drive's BIOS disk and of the memory, as they are now.
    std::function<std::optional<Digest>(char letter)> boot_digest;
    std::function<std::optional<Digest>()> memory_digest;
    // Whether a drive's medium, or the memory, refuses every write.
    std::function<bool(char letter)> drive_write_protected;
    std::function<bool()> memory_write_protected;
    // --dry-run or --output: a repair changes only the overlay.
    bool dry_run = false;
    // Whether a drive lives in a container that is never changed in place (a compressed
    // image, an archive): its repairs change only the overlay, as in a dry run.
    std::function<bool(char letter)> drive_in_archive;
    // The detail of the in-archive problem that goes with each repair on such a drive; empty
    // when the repair is delivered all the same (--output of a compressed image).
    std::function<std::string(char letter)> in_archive_problem;
};

class RunReport final : public ReportServices {
public:
    explicit RunReport(ReportSources sources);

    void BeginDrive(int parameter, std::string_view drive) override;
    void BeginObject(Phase phase, std::string_view object) override;
    void Found(const CheckIdentity& check) override;
    void RepairFailed(ProblemKind kind, std::string_view detail) override;
    void EndObject() override;
    void RepairUndone(std::string_view detail) override;
    void Problem(ProblemKind kind, std::string_view object, std::string_view detail) override;

    // The run has ended inside an object (by a run-time error, a fatal report, an
    // interruption): it is closed as it stands, while its drive is still attached (the host
    // file and digests of a file are read from it). Nothing when no object is open.
    void CloseAtEnd();
    // The run has ended (by whatever way): an object still open is closed as it stands, and
    // the items come back in the order of their parameters.
    [[nodiscard]] std::vector<ItemRecords> Finish();

    // The names the report gives.
    static std::string_view NameOf(Virus virus);
    static std::string_view NameOf(ProblemKind kind);
    static std::string_view NameOf(Phase phase);

private:
    struct Pending {
        CheckIdentity check;
    };
    ItemRecords& Current();
    [[nodiscard]] bool MemoryWriteProtected() const;
    void AddProblem(ProblemKind kind, const std::string& object, std::string_view detail);
    // Where the object is on the host and its digests before and after its examination.
    struct ObjectState {
        std::string host_path;
        std::optional<Digest> before;
        std::optional<Digest> after;
    };

    void CloseObject(bool ended_normally);
    ObjectState StateAtClose(bool ended_normally, char letter);
    // What became of the findings: repaired (disarmed), would-repair or not-repaired (kept in
    // a private copy of a container, among others).
    std::string_view ActionAtClose(bool ended_normally, bool kept_private) const;
    // The problem that goes with the findings, when the repair did not reach the object;
    // kept_private says why a container keeps it in a private copy (empty: it does not).
    void AddProblemAtClose(const std::string& kept_private);

    ReportSources sources_;
    std::vector<std::pair<int, ItemRecords>> items_;  // by parameter, in first-scan order
    int parameter_ = 0;
    std::string drive_;
    bool object_open_ = false;
    Phase phase_ = Phase::files;
    std::string object_;
    std::optional<Digest> before_;
    std::vector<Pending> pending_;
    std::optional<std::pair<ProblemKind, std::string>> repair_failure_;
    // The findings of the object closed last, which a repair undone afterwards amends: its
    // item (by parameter), drive, name, and the place of its first finding record and count.
    struct LastClosed {
        int parameter = 0;
        std::string drive;
        std::string object;
        std::size_t first = 0;
        std::size_t count = 0;
    };
    std::optional<LastClosed> last_closed_;
    std::set<std::pair<int, std::string>> drives_without_file_system_;
};

}  // namespace velmo
