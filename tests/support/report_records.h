// What the tests ask of a run's report: the state home its backups go to, the report checked
// against its schema, and its records of one kind.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_velmo.h"

namespace velmo::test {

// A run whose state home (and so its backups) is the folder given.
RunOptions WithState(const std::filesystem::path& state);

// Checks a report against docs/report.schema.json with python3-jsonschema; the faults come
// back, nothing for a valid report.
std::string ReportFaults(const std::filesystem::path& report);

// The report's records of that kind ("finding", "problem", "item", ...), in their order.
std::vector<nlohmann::json> RecordsOf(const std::filesystem::path& report, const std::string& kind);

inline std::vector<nlohmann::json> ProblemsOf(const std::filesystem::path& report) {
    return RecordsOf(report, "problem");
}

// The report's problem records of that kind ("not-examined", "in-archive", ...), in their order.
std::vector<nlohmann::json> ProblemsOfKind(const std::filesystem::path& report,
                                           const std::string& kind);

}  // namespace velmo::test
