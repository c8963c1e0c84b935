// Start-up's installation of the log: the daily files in the log folder,
// the PALVEX_LOG filter and the background writer.
#pragma once

#include <filesystem>
#include <optional>

#include "logging/log_guard.h"

namespace palvex::logging {

// Creates `log_dir` (a failure is ignored), installs the facility and logs
// "Palvex System started". When logging is installed already it says so on
// standard error and returns none; the earlier facility stays in place.
std::optional<LogGuard> init_logging(const std::filesystem::path& log_dir);

}  // namespace palvex::logging
