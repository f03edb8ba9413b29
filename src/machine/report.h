// What the phases tell the run's report: each object they examine, the viruses the checks
// recognise in it, whether the repair was made, and what could not be examined at all. The
// console report is written by the phases themselves; this one is for scripts, and the host
// decides where it goes (or that it goes nowhere).
#pragma once

#include <cstdint>
#include <string_view>

namespace velmo {

enum class Phase : std::uint8_t { memory, boot, files };

enum class Virus : std::uint8_t {
    jerusalem,
    freddy_krueger,
    natas,
    trojecto_1561,
    trojecto_872,
    lendrokelly,
    joshi_b,
    ayrton_senna,
    stoned,
    michelangelo,
};

// Why an object was not examined, or not changed as its check asked.
enum class ProblemKind : std::uint8_t {
    unreadable,       // a file or sector could not be read
    not_listed,       // a directory could not be listed
    too_deep,         // a directory deeper than a DOS path reaches
    no_file_system,   // an image without a FAT file system: its files were not scanned
    write_protected,  // a repair that the medium refused
    repair_failed,    // a repair that failed halfway (and was rolled back) or could not be made
    unsupported,      // a medium or format velmo does not read
    fatal_report,     // the program ended with a fatal report
    interrupted,      // the walk of the files was stopped before its end
    in_archive,       // inside a container that is never changed in place
    not_examined,     // anything else left unexamined
};

// The detail of a repair that did not stay (ReportServices::RepairUndone): standard error has
// told why.
inline constexpr std::string_view undone_at_commit =
    "the repair was undone when it was to be made final (its backup saved, the medium synced); "
    "standard error says why";

// A check as the report names it: its own identifier, the virus it recognises, and whether it
// recognises it by the shape of its code rather than by fixed bytes.
struct CheckIdentity {
    std::string_view check;  // "jerusalem-com", "boot-stoned", "memory-natas", ...
    Virus virus;
    bool heuristic = false;
};

class ReportServices {
public:
    virtual ~ReportServices() = default;
    // The drive parameter (counted from 1) whose section begins, and the drive the next
    // objects are on, as the section shows it ("A:").
    virtual void BeginDrive(int /*parameter*/, std::string_view /*drive*/) {}
    // The object the next findings are of: "memory", "boot record", or a file's full DOS name.
    virtual void BeginObject(Phase /*phase*/, std::string_view /*object*/) {}
    // A check recognised its virus in the current object: told as the console says so, before
    // any repair (so the finding stays whatever ends the examination after it).
    virtual void Found(const CheckIdentity& /*check*/) {}
    // The repair of what was found in the current object was not made.
    virtual void RepairFailed(ProblemKind /*kind*/, std::string_view /*detail*/) {}
    // The current object's examination is over, with every repair made or refused.
    virtual void EndObject() {}
    // The repair of the object examined last did not stay: when it was to be made final (its
    // backup saved, the medium synced), that could not be done and it was undone instead.
    virtual void RepairUndone(std::string_view /*detail*/) {}
    // Something was not examined or not changed; an empty object is the current one.
    virtual void Problem(ProblemKind /*kind*/, std::string_view /*object*/,
                         std::string_view /*detail*/) {}
};

// The report that goes nowhere.
ReportServices& NoReport();

}  // namespace velmo
