// Where the application keeps its files on this platform.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace palvex::platform {

// $XDG_DATA_HOME/<application identifier>, by default under ~/.local/share.
Result<std::filesystem::path> application_data_dir();

// Creates `dir` with its missing parents; the folder itself gets mode 0700
// because it holds password hashes, member data and the key file. The error
// detail is the file system's own text.
Status create_private_dir(const std::filesystem::path& dir);

}  // namespace palvex::platform
