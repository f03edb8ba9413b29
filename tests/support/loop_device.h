// A loop device over an image file (losetup), for the tests of block devices.
#pragma once

#include <filesystem>
#include <string>

#include "support/run_tool.h"

namespace velmo::test {

// A loop device over an image file, detached at the end.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image) {
        const ToolResult attached = RunTool({"losetup", "-f", "--show", image.string()});
        if (attached.exit_code == 0) {
            device_ = attached.standard_output.substr(0, attached.standard_output.find('\n'));
        } else {
            reason_ = attached.standard_error;
        }
    }
    ~LoopDevice() {
        if (!device_.empty()) {
            (void)RunTool({"losetup", "-d", device_});
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    [[nodiscard]] const std::string& device() const { return device_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }

private:
    std::string device_;
    std::string reason_;
};

}  // namespace velmo::test
