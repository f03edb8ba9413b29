#include "driver/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

#include "machine/host/durable_io.h"

namespace velmo {

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Result<std::unique_ptr<ReportFile>, HostError> ReportFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        return HostError{std::strerror(errno)};
    }
    return std::unique_ptr<ReportFile>(new ReportFile(fd));
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

namespace {

// Whether the serializer takes the string as it is (valid UTF-8).
bool IsUtf8(const nlohmann::ordered_json& text) {
    try {
        (void)text.dump();
        return true;
    } catch (const nlohmann::ordered_json::type_error&) {
        return false;
    }
}

// Two lower-case hex digits per byte.
std::string HexBytes(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4U];
        hex += digits[value & 0xFU];
    }
    return hex;
}

}  // namespace

std::string ReportFile::Line(const nlohmann::ordered_json& record) {
    // Written once: a record whose strings are all UTF-8 (nearly every one) is not dumped twice.
    try {
        return record.dump() + "\n";
    } catch (const nlohmann::ordered_json::type_error&) {
    }
    // A host name may hold any byte but "/": a string field that is no UTF-8 is written with
    // those bytes replaced (U+FFFD), and the field NAME_bytes beside it gives its bytes exactly,
    // so that two names that differ only there stay apart.
    nlohmann::ordered_json written = record;
    for (const auto& [key, value] : record.items()) {
        if (value.is_string() && !IsUtf8(value)) {
            written[key + "_bytes"] = HexBytes(value.get<std::string>());
        }
    }
    return written.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string ReportFile::ItemLines(const ItemRecords& item, int exit_code) {
    std::string lines;
    for (const nlohmann::ordered_json& record : item.records) {
        lines += Line(record);
    }
    lines += Line(nlohmann::ordered_json{
        {"record", "item"},
        {"item", item.item},
        {"verdict", item.Verdict()},
        {"findings", item.findings},
        {"problems", item.problems},
        {"exit_code", exit_code},
    });
    return lines;
}

void ReportFile::WriteRun(const std::vector<std::string>& arguments) {
    WriteLines(Line(nlohmann::ordered_json{
        {"record", "run"},
        {"program", "velmo"},
        {"version", VELMO_VERSION},
        {"arguments", arguments},
        {"start", UtcNow()},
    }));
}

void ReportFile::WriteLines(const std::string& lines) {
    // Not buffered: a buffer given out in pieces would leave a line cut in two at the end of a
    // program that a signal ends.
    if (durable::WriteAll(fd_, std::span(reinterpret_cast<const std::uint8_t*>(lines.data()),
                                         lines.size())) != 0) {
        failed_ = true;
    }
}

void ReportFile::WriteSummary(const RunTotals& totals, int exit_code) {
    WriteLines(Line(nlohmann::ordered_json{
        {"record", "summary"},
        {"items", totals.items},
        {"findings", totals.findings},
        {"problems", totals.problems},
        {"verdict", totals.verdict},
        {"exit_code", exit_code},
        {"end", UtcNow()},
    }));
}

bool ReportFile::Close() {
    const int fd = fd_;
    fd_ = -1;
    bool ok = !failed_;
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace velmo
