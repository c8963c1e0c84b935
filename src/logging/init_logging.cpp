#include "logging/init_logging.h"

#include <cstdio>
#include <system_error>

#include "logging/facility.h"
#include "logging/logging.h"

namespace palvex::logging {

std::optional<LogGuard> init_logging(const std::filesystem::path& log_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(log_dir, ignored);

  auto writer = std::make_shared<LogWriter>(log_dir);
  // Lives as long as the process: threads may log until the very end.
  auto* facility = new Facility{LogFilter::from_environment(), writer};
  if (!install_facility(facility)) {
    delete facility;
    std::fputs("Palvex System logging was already initialized\n", stderr);
    return std::nullopt;
  }
  writer->start();
  info(kTargetLogging, "Palvex System started");
  return LogGuard(writer);
}

}  // namespace palvex::logging
