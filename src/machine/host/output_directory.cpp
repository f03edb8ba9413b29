#include "machine/host/output_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "machine/host/durable_io.h"

namespace velmo {

namespace {

constexpr mode_t output_directory_mode = 0700;
// With a umask of 022 this gives 0755, and file_mode below gives 0644.
constexpr mode_t made_directory_mode = 0777;  // less the umask
constexpr mode_t file_mode = 0666;            // less the umask

// Puts no slash before the first component, so "E" and "A" give "E/A", a path that stays relative.
std::string Joined(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        path += (path.empty() ? "" : "/") + component;
    }
    return path;
}

// Writes the change to its temporary file, synced, and renames that to its name, overwriting
// nothing: a name that is there already (another item of the run wrote it) keeps its bytes.
// What went wrong, after the name in a message, when it is not in place.
std::optional<std::string> PutInPlace(const OverlaidChange& change, UniqueFd out, int parent,
                                      const std::string& temporary, const std::string& name) {
    const Status wrote = change.write_whole(out.get());
    int error = 0;
    if (wrote.ok() && ::fsync(out.get()) != 0) {
        error = errno;
    }
    if (out.Reset() != 0 && error == 0) {
        error = errno;
    }
    if (wrote.ok() && error == 0) {
        error = durable::RenameNoReplace(parent, temporary.c_str(), parent, name.c_str());
    }
    if (wrote.ok() && error == EEXIST) {
        ::unlinkat(parent, temporary.c_str(), 0);
        return ": there already (another item of the run wrote it): this copy is not written; "
               "nothing is overwritten";
    }
    if (wrote.ok() && error == 0) {
        error = durable::SyncDirectory(parent);
        if (error != 0) {
            return std::string(": written, but its directory cannot be synced: ") +
                   std::strerror(error);
        }
        return std::nullopt;
    }
    ::unlinkat(parent, temporary.c_str(), 0);
    return ": cannot be written" + (wrote.ok()
                                        ? std::string(": ") + std::strerror(error)
                                        : " (DOS error " + std::to_string(wrote.error()) + ")");
}

}  // namespace

Status WriteOutput(const std::string& dir,
                   const std::vector<std::pair<std::string, Overlaid*>>& objects,
                   std::FILE* messages, std::vector<std::string>* failures) {
    Status result;
    const std::string shown_dir = durable::Shown(dir);
    const auto fail = [&](const std::string& line) {
        if (messages != nullptr) {
            std::fprintf(messages, "velmo: --output %s: %s\n", shown_dir.c_str(), line.c_str());
        }
        if (failures != nullptr) {
            failures->push_back(line);
        }
        result = Status::Failure(dos_general_failure);
    };
    int error = 0;
    const UniqueFd dir_fd = durable::MakeDirectories(dir, output_directory_mode, error);
    if (!dir_fd.valid()) {
        fail(std::string("cannot be made: ") + std::strerror(error));
        return result;
    }
    std::set<std::string> written;
    for (const auto& [prefix, object] : objects) {
        if (object == nullptr) {
            continue;
        }
        for (const OverlaidChange& change : object->OverlaidChanges()) {
            const std::string relative =
                prefix.empty() ? change.relative_path : prefix + "/" + change.relative_path;
            const auto components = durable::PlainComponents(relative);
            if (!components) {
                fail(durable::Shown(relative) + ": not a plain name below it; not written");
                continue;
            }
            const std::string name = Joined(*components);
            const std::string shown = durable::Shown(name);
            if (!written.insert(name).second) {
                fail(shown + ": two changed objects have this name; the second is not written");
                continue;
            }
            const std::span<const std::string> parents =
                std::span(*components).first(components->size() - 1);
            const UniqueFd parent =
                durable::MakeDirectoriesBelow(dir_fd.get(), parents, made_directory_mode, error);
            std::string temporary;
            UniqueFd out = parent.valid() ? durable::CreateHidden(parent.get(), "output", file_mode,
                                                                  temporary, error)
                                          : UniqueFd();
            if (!out.valid()) {
                fail(shown + ": cannot be written: " + std::strerror(error));
                continue;
            }
            if (const auto failed = PutInPlace(change, std::move(out), parent.get(), temporary,
                                               components->back())) {
                fail(shown + *failed);
            }
        }
    }
    return result;
}

}  // namespace velmo
