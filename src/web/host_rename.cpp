#include "web/host_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::web {

core::Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return core::Fail(core::HostError("rename", to, err));
    // File systems without the flag: a hard link fails just the same when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return core::Fail(core::HostError("link", to, errno));
    ::unlink(from.c_str());
    return {};
}

}  // namespace tolvane::web
