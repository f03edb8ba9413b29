// The file phase run on drive E: as the driver runs it, and what it showed: on a test's folder
// attached through the host's DOS (FolderDrive), or on an in-memory drive (MemoryDrive).
#pragma once

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filescan/check_sets.h"
#include "filescan/scan_files.h"
#include "machine/checked.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/memory_dos.h"

namespace velmo::test {

// Runs the file phase on drive E: as the driver does, right after its heading.
inline int ScanDriveE(FakeMachine& fake, const CheckSets& sets) {
    return ExitCodeOf([&] {
        WriteText(fake.machine, "3- ARQUIVOS_: ");
        ScanFiles(fake.machine, "E:", sets);
    });
}

// The names of the candidates in the order the walk showed them on the progress line.
inline std::vector<std::string> ShownNames(const FakeConsole& console) {
    // The names of the progress lines; an error line's name follows its "[".
    std::vector<std::string> names;
    const std::vector<std::string>& texts = console.texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].rfind("E:\\", 0) == 0 && (i == 0 || !texts[i - 1].ends_with("["))) {
            names.push_back(texts[i]);
        }
    }
    return names;
}

// Everything written, the line ends as "\n".
inline std::string Written(const FakeConsole& console) {
    return std::accumulate(console.texts.begin(), console.texts.end(), std::string());
}

// A test's folder attached as drive E: and made the working directory, as the driver does.
struct FolderDrive {
    explicit FolderDrive(bool read_only = false) : dos(nullptr), fake(dos) {
        auto volume = FolderVolume::Open(dir.path().string(), read_only);
        EXPECT_TRUE(volume.ok());
        dos.Attach('E', std::move(volume.value()));
        dos.ChooseStartDrive();
        EXPECT_TRUE(dos.ChangeDirectory("E:\\").ok());
    }

    int Scan(const CheckSets& sets = {}) { return ScanDriveE(fake, sets); }
    [[nodiscard]] std::vector<std::string> ShownNames() const {
        return test::ShownNames(fake.console);
    }
    [[nodiscard]] std::string Written() const { return test::Written(fake.console); }

    TempDir dir;
    HostDos dos;
    FakeMachine fake;
};

// An in-memory drive E:, laid out from a description, that answers as a host folder does.
struct MemoryDrive {
    explicit MemoryDrive(const std::vector<DosItem>& description = {},
                         MemoryDosOptions options = {})
        : dos(description, options), fake(dos) {}

    int Scan(const CheckSets& sets = {}) { return ScanDriveE(fake, sets); }
    [[nodiscard]] std::vector<std::string> ShownNames() const {
        return test::ShownNames(fake.console);
    }
    [[nodiscard]] std::string Written() const { return test::Written(fake.console); }
    // The bytes of a file as the run left them; a failure of the test when there is no such
    // file.
    [[nodiscard]] Bytes BytesOf(std::string_view path) const {
        std::optional<Bytes> bytes = dos.BytesOf(path);
        if (!bytes) {
            ADD_FAILURE() << "no file " << path;
            return {};
        }
        return *bytes;
    }

    MemoryDos dos;
    FakeMachine fake;
};

}  // namespace velmo::test
