#include "support/test_support.h"

#include <stdlib.h>

#include <stdexcept>

#include "db/default_settings.h"

namespace palvex::testing {

void aim_default_services_at_loopback() {
  db::override_default_service_urls("http://127.0.0.1:9/backend/api/v1/terminal", "http://127.0.0.1:9");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "palvex-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture() {
  logging::set_capture_sink([this](logging::Level, std::string_view, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { logging::set_capture_sink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace palvex::testing
