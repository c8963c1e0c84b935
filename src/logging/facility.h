// The process-wide logging facility: the filter and the file writer that
// every event goes through once init_logging has installed them.
#pragma once

#include <memory>

#include "logging/log_filter.h"
#include "logging/log_writer.h"

namespace palvex::logging {

struct Facility {
  LogFilter filter;
  std::shared_ptr<LogWriter> writer;
};

// Installs `facility` for the rest of the process. False (and nothing
// changes) when one is installed already; the caller keeps ownership then.
bool install_facility(const Facility* facility);

}  // namespace palvex::logging
