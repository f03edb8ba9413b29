#include "support/report_records.h"

#include <fstream>

#include "support/run_tool.h"

namespace velmo::test {

RunOptions WithState(const std::filesystem::path& state) {
    RunOptions options;
    options.environment = {"XDG_STATE_HOME=" + state.string()};
    return options;
}

std::string ReportFaults(const std::filesystem::path& report) {
    const ToolResult checked = RunTool(
        {"/usr/bin/python3", std::string(VELMO_SOURCE_DIR) + "/tests/support/validate_report.py",
         std::string(VELMO_SOURCE_DIR) + "/docs/report.schema.json", report.string()});
    return checked.exit_code == 0 ? std::string()
                                  : checked.standard_output + checked.standard_error;
}

std::vector<nlohmann::json> RecordsOf(const std::filesystem::path& report,
                                      const std::string& kind) {
    std::vector<nlohmann::json> records;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json record = nlohmann::json::parse(line);
        if (record["record"] == kind) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::vector<nlohmann::json> ProblemsOfKind(const std::filesystem::path& report,
                                           const std::string& kind) {
    std::vector<nlohmann::json> problems;
    for (nlohmann::json& problem : ProblemsOf(report)) {
        if (problem["kind"] == kind) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

}  // namespace velmo::test
