// Helpers shared by the tests and benchmarks: temporary folders, log capture
// and loopback-only service addresses.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace palvex::testing {

// Aims the installation's default member-service and cloud addresses (and so
// the cloud fallback) at a closed loopback port, so that a program that
// forgets to configure one fails fast instead of leaving this machine.
void aim_default_services_at_loopback();

// A fresh folder below the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects every log line that passes the filter while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace palvex::testing
