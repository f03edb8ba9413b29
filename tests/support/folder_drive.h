// A test's folder attached as drive E: and made the working directory, as the driver does,
// with the file phase run on it and what it showed.
#pragma once

#include <numeric>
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

namespace velmo::test {

struct FolderDrive {
    explicit FolderDrive(bool read_only = false) : dos(nullptr), fake(dos) {
        auto volume = FolderVolume::Open(dir.path().string(), read_only);
        EXPECT_TRUE(volume.ok());
        dos.Attach('E', std::move(volume.value()));
        dos.ChooseStartDrive();
        EXPECT_TRUE(dos.ChangeDirectory("E:\\").ok());
    }

    // Runs the file phase as the driver does, right after its heading.
    int Scan(const CheckSets& sets = {}) {
        return ExitCodeOf([&] {
            WriteText(fake.machine, "3- ARQUIVOS_: ");
            ScanFiles(fake.machine, "E:", sets);
        });
    }

    // The names of the candidates in the order the walk showed them on the progress line.
    [[nodiscard]] std::vector<std::string> ShownNames() const {
        // The names of the progress lines; an error line's name follows its "[".
        std::vector<std::string> names;
        const std::vector<std::string>& texts = fake.console.texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].rfind("E:\\", 0) == 0 && (i == 0 || !texts[i - 1].ends_with("["))) {
                names.push_back(texts[i]);
            }
        }
        return names;
    }

    // Everything written, the line ends as "\n".
    [[nodiscard]] std::string Written() const {
        return std::accumulate(fake.console.texts.begin(), fake.console.texts.end(), std::string());
    }

    TempDir dir;
    HostDos dos;
    FakeMachine fake;
};

}  // namespace velmo::test
