#pragma once
// Host call the upload needs and the file system interface does not offer.

#include <string>

#include "core/error.h"

namespace tolvane::web {

// Renames a host path to another in the same directory, failing with already_exists instead
// of replacing an entry that is there.
core::Result<void> RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace tolvane::web
