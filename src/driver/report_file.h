// The file --report writes: JSON Lines, one record a line, "run" first and "summary" last.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/host/run_report.h"
#include "machine/result.h"

namespace velmo {

// The totals of a run, as its summary record and --verdict give them.
struct RunTotals {
    int items = 0;
    int findings = 0;
    int problems = 0;
    int verdict = 0;
    void Add(int item_findings, int item_problems, int item_verdict, int item_count = 1) {
        items += item_count;
        findings += item_findings;
        problems += item_problems;
        verdict |= item_verdict;
    }
};

class ReportFile {
public:
    // Opened (made anew) before anything is scanned; the host's reason when it cannot be.
    static Result<std::unique_ptr<ReportFile>, HostError> Open(const std::string& path);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    void WriteRun(const std::vector<std::string>& arguments);
    // Lines written as they are (an item's records made by another process), at once and in
    // one write: whatever ends the program, the file holds whole lines.
    void WriteLines(const std::string& lines);
    void WriteSummary(const RunTotals& totals, int exit_code);
    // Every line is on the disk; false when a write failed.
    bool Close();

    // One line of JSON, ending in a newline; bytes that are no UTF-8 are replaced, and a
    // string field that held any has its exact bytes beside it, in hex, as NAME_bytes.
    static std::string Line(const nlohmann::ordered_json& record);
    // The records of an item and its item record.
    static std::string ItemLines(const ItemRecords& item, int exit_code);

private:
    explicit ReportFile(int fd) : fd_(fd) {}
    int fd_;
    bool failed_ = false;
};

// The time now, as the report writes it: "2026-12-25T10:46:16Z".
std::string UtcNow();

}  // namespace velmo
