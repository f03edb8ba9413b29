// A bind mount of one host path onto another (mount(2) with MS_BIND), for the tests of what
// lies behind a mount point. Unmounted when the object ends, so that removing the temporary
// folder never reaches through it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmo::test {

class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target)
        : target_(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted_ = true;
        } else {
            reason_ = std::string("mount --bind: ") + std::strerror(errno);
        }
    }
    ~BindMount() {
        if (mounted_) {
            // Detached even while something still holds it open.
            (void)::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    // False where mounting is not permitted (not root, or no CAP_SYS_ADMIN in a container).
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace velmo::test
