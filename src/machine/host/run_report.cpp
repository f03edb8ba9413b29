#include "machine/host/run_report.h"

#include <algorithm>
#include <utility>

#include "machine/cp437.h"
#include "machine/host/host_dos.h"

namespace velmo {

namespace {

// A digest that could not be had becomes a JSON null, so the key is present in every finding.
nlohmann::ordered_json DigestText(const std::optional<Digest>& digest) {
    return digest ? nlohmann::ordered_json(HexOf(*digest)) : nlohmann::ordered_json(nullptr);
}

// An empty drive name, as before the first BeginDrive, gives the character 0, which the callbacks
// of sources_ then receive.
char LetterOf(const std::string& drive) {
    return drive.empty() ? '\0' : UpperChar(drive[0]);
}

}  // namespace

RunReport::RunReport(ReportSources sources) : sources_(std::move(sources)) {}

std::string_view RunReport::NameOf(Virus virus) {
    switch (virus) {
        case Virus::jerusalem:
            return "jerusalem";
        case Virus::freddy_krueger:
            return "freddy-krueger";
        case Virus::natas:
            return "natas";
        case Virus::trojecto_1561:
            return "trojecto-1561";
        case Virus::trojecto_872:
            return "trojecto-872";
        case Virus::lendrokelly:
            return "lendrokelly";
        case Virus::joshi_b:
            return "joshi-b";
        case Virus::ayrton_senna:
            return "ayrton-senna";
        case Virus::stoned:
            return "stoned";
        case Virus::michelangelo:
            return "michelangelo";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "unknown";
}

std::string_view RunReport::NameOf(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::unreadable:
            return "unreadable";
        case ProblemKind::not_listed:
            return "not-listed";
        case ProblemKind::too_deep:
            return "too-deep";
        case ProblemKind::no_file_system:
            return "no-file-system";
        case ProblemKind::write_protected:
            return "write-protected";
        case ProblemKind::repair_failed:
            return "repair-failed";
        case ProblemKind::unsupported:
            return "unsupported";
        case ProblemKind::fatal_report:
            return "fatal-report";
        case ProblemKind::interrupted:
            return "interrupted";
        case ProblemKind::in_archive:
            return "in-archive";
        case ProblemKind::not_examined:
            return "not-examined";
    }
    return "not-examined";
}

std::string_view RunReport::NameOf(Phase phase) {
    switch (phase) {
        case Phase::memory:
            return "memory";
        case Phase::boot:
            return "boot";
        case Phase::files:
            return "files";
    }
    return "files";
}

bool RunReport::MemoryWriteProtected() const {
    return sources_.memory_write_protected && sources_.memory_write_protected();
}

// Finds the item of the current parameter, or adds it on first use. The reference holds only until
// another item is added, as the vector may then move its elements.
ItemRecords& RunReport::Current() {
    // What happens before the first drive's section (at attach) belongs to the first item.
    const int parameter = std::max(parameter_, 1);
    for (auto& [index, item] : items_) {
        if (index == parameter) {
            return item;
        }
    }
    ItemRecords item;
    item.item = sources_.item_of ? sources_.item_of(parameter) : std::string();
    items_.emplace_back(parameter, std::move(item));
    return items_.back().second;
}

void RunReport::BeginDrive(int parameter, std::string_view drive) {
    // The open object must be closed while parameter_ and drive_ still name its own drive, or its
    // records would go to the new one.
    CloseObject(false);
    parameter_ = parameter;
    drive_ = Cp437ToUtf8(drive);
    (void)Current();
}

void RunReport::BeginObject(Phase phase, std::string_view object) {
    CloseObject(false);
    object_open_ = true;
    phase_ = phase;
    object_ = Cp437ToUtf8(object);
    pending_.clear();
    repair_failure_.reset();
    before_.reset();
    // Boot records and memory are digested here, before any repair. A file has no digest yet:
    // CloseObject takes both of its digests from HostDos.
    if (phase == Phase::boot && sources_.boot_digest) {
        before_ = sources_.boot_digest(LetterOf(drive_));
    } else if (phase == Phase::memory && sources_.memory_digest) {
        before_ = sources_.memory_digest();
    }
}

void RunReport::Found(const CheckIdentity& check) {
    pending_.push_back(Pending{check});
}

void RunReport::RepairFailed(ProblemKind kind, std::string_view detail) {
    // A general repair failure is given its cause when the drive refuses writes. More specific
    // kinds pass unchanged, and memory is left out because it has no drive to ask.
    if (kind == ProblemKind::repair_failed && sources_.drive_write_protected &&
        phase_ != Phase::memory && sources_.drive_write_protected(LetterOf(drive_))) {
        kind = ProblemKind::write_protected;
    }
    // The first failure of an object is kept: after "unsupported", a later "repair-failed" is
    // dropped.
    if (!repair_failure_) {
        repair_failure_ = std::make_pair(kind, std::string(detail));
    }
}

void RunReport::EndObject() {
    CloseObject(true);
}

void RunReport::RepairUndone(std::string_view detail) {
    if (object_open_) {
        RepairFailed(ProblemKind::repair_failed, detail);
        return;
    }
    if (!last_closed_) {
        return;
    }
    const LastClosed last = *last_closed_;
    last_closed_.reset();
    ItemRecords* item = nullptr;
    for (auto& [index, records] : items_) {
        if (index == last.parameter) {
            item = &records;
        }
    }
    if (item == nullptr || last.first + last.count > item->records.size()) {
        return;
    }
    // Only what the findings called made is amended: a repair already told as not made keeps
    // its own problem.
    bool amended = false;
    for (std::size_t at = last.first; at < last.first + last.count; ++at) {
        nlohmann::ordered_json& finding = item->records[at];
        if (finding["action"] == "repaired" || finding["action"] == "disarmed") {
            finding["action"] = "not-repaired";
            finding["sha256_after"] = finding["sha256_before"];
            amended = true;
        }
    }
    if (amended) {
        item->records.push_back(nlohmann::ordered_json{
            {"record", "problem"},
            {"item", item->item},
            {"drive", last.drive},
            {"object", last.object},
            {"kind", NameOf(ProblemKind::repair_failed)},
            {"detail", std::string(detail)},
        });
        ++item->problems;
    }
}

void RunReport::Problem(ProblemKind kind, std::string_view object, std::string_view detail) {
    // A drive without a file system (or whose partition table cannot be read) has no
    // directory to list: the one problem says it all.
    if (kind == ProblemKind::no_file_system ||
        (kind == ProblemKind::unsupported && object.empty())) {
        drives_without_file_system_.insert(std::make_pair(parameter_, drive_));
    } else if (kind == ProblemKind::not_listed &&
               drives_without_file_system_.contains(std::make_pair(parameter_, drive_))) {
        return;
    }
    std::string named = Cp437ToUtf8(object);
    if (named.empty()) {
        named = object_open_ ? object_ : drive_ + "\\";
    }
    AddProblem(kind, named, detail);
}

void RunReport::AddProblem(ProblemKind kind, const std::string& object, std::string_view detail) {
    ItemRecords& item = Current();
    item.records.push_back(nlohmann::ordered_json{
        {"record", "problem"},
        {"item", item.item},
        {"drive", drive_},
        {"object", object},
        {"kind", NameOf(kind)},
        {"detail", std::string(detail)},
    });
    // The count sets the problem bit of the item's verdict, so it must grow with each problem
    // record.
    ++item.problems;
}

void RunReport::CloseObject(bool ended_normally) {
    if (!object_open_) {
        return;
    }
    object_open_ = false;
    if (pending_.empty()) {
        if (phase_ == Phase::files && sources_.dos != nullptr) {
            sources_.dos->ForgetClosedFile();
        }
        if (repair_failure_) {
            // A repair refused before any check said what it found: the object is named all
            // the same.
            AddProblem(repair_failure_->first, object_, repair_failure_->second);
        }
        return;
    }
    const char letter = LetterOf(drive_);
    ObjectState state = StateAtClose(ended_normally, letter);
    const bool in_archive =
        phase_ != Phase::memory && sources_.drive_in_archive && sources_.drive_in_archive(letter);
    // Why the repair stays in a private copy of a container that is never changed in place;
    // empty when there is none, or --output writes the repaired copy.
    const std::string kept_private = in_archive && sources_.in_archive_problem
                                         ? sources_.in_archive_problem(letter)
                                         : std::string();
    if (!kept_private.empty()) {
        // The container keeps the object's bytes as they were.
        state.after = state.before;
    }
    const std::string_view action = ActionAtClose(ended_normally, !kept_private.empty());
    ItemRecords& item = Current();
    last_closed_ =
        LastClosed{std::max(parameter_, 1), drive_, object_, item.records.size(), pending_.size()};
    for (const Pending& found : pending_) {
        item.records.push_back(nlohmann::ordered_json{
            {"record", "finding"},
            {"item", item.item},
            {"drive", drive_},
            {"phase", NameOf(phase_)},
            {"object", object_},
            {"host_path", state.host_path},
            {"sha256_before", DigestText(state.before)},
            {"sha256_after", DigestText(state.after)},
            {"check", std::string(found.check.check)},
            {"virus", NameOf(found.check.virus)},
            {"action", action},
            {"heuristic", found.check.heuristic},
        });
        ++item.findings;
    }
    AddProblemAtClose(kept_private);
    pending_.clear();
    repair_failure_.reset();
}

RunReport::ObjectState RunReport::StateAtClose(bool ended_normally, char letter) {
    ObjectState state{{}, before_, {}};
    // A boot record's disk and the memory are the host objects they are, however the run ended.
    if (phase_ == Phase::boot) {
        state.host_path = sources_.disk_path_of ? sources_.disk_path_of(letter) : std::string();
    } else if (phase_ == Phase::memory) {
        state.host_path = sources_.memory_path;
    }
    if (!ended_normally) {
        // The run ended inside the object's examination: whatever was begun of its repair is
        // rolled back on the way out, and the object stays as it was.
        if (phase_ == Phase::files && sources_.dos != nullptr) {
            if (auto facts = sources_.dos->TakeFactsAtEnd()) {
                state.host_path = facts->host_path;
                state.before = facts->before;
            }
        }
        state.after = state.before;
        return state;
    }
    switch (phase_) {
        case Phase::files:
            if (sources_.dos != nullptr) {
                if (auto facts = sources_.dos->TakeClosedFileFacts()) {
                    state.host_path = facts->host_path;
                    state.before = facts->before;
                    state.after = facts->after;
                }
            }
            break;
        case Phase::boot:
            state.after = sources_.boot_digest ? sources_.boot_digest(letter) : std::nullopt;
            break;
        case Phase::memory:
            // A write-protected memory is disarmed in a private copy only: the memory itself
            // still holds the bytes it had before.
            if (MemoryWriteProtected()) {
                state.after = state.before;
            } else {
                state.after = sources_.memory_digest ? sources_.memory_digest() : std::nullopt;
            }
            break;
    }
    return state;
}

std::string_view RunReport::ActionAtClose(bool ended_normally, bool kept_private) const {
    // A write-protected memory is disarmed in a private copy only, and a repair in a container
    // that is never changed in place stays in one, in a dry run as in a real one: the dry run
    // tells what the real run would do.
    const bool memory_kept_private = phase_ == Phase::memory && MemoryWriteProtected();
    if (repair_failure_ || !ended_normally || memory_kept_private || kept_private) {
        return "not-repaired";
    }
    if (sources_.dry_run) {
        return "would-repair";
    }
    return phase_ == Phase::memory ? "disarmed" : "repaired";
}

void RunReport::AddProblemAtClose(const std::string& kept_private) {
    if (repair_failure_) {
        AddProblem(repair_failure_->first, object_, repair_failure_->second);
    } else if (phase_ == Phase::memory && MemoryWriteProtected()) {
        AddProblem(ProblemKind::write_protected, object_,
                   "the memory is write-protected: the disarm changed a private copy only");
    } else if (!kept_private.empty()) {
        AddProblem(ProblemKind::in_archive, object_, kept_private);
    }
}

void RunReport::CloseAtEnd() {
    CloseObject(false);
}

// Closing comes before the sort because it may still add records, or even an item. The items are
// moved out and the list is emptied, so calling this again without new events returns nothing.
std::vector<ItemRecords> RunReport::Finish() {
    CloseObject(false);
    std::stable_sort(items_.begin(), items_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ItemRecords> items;
    items.reserve(items_.size());
    for (auto& [index, item] : items_) {
        items.push_back(std::move(item));
    }
    items_.clear();
    return items;
}

}  // namespace velmo
