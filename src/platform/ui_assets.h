// The page's files, embedded in the binary at build time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace palvex::platform {

struct UiAsset {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;        // of the stored bytes
  bool gzip;          // stored gzip-compressed; served inflated
  size_t served_size; // of the bytes served
};

const std::vector<UiAsset>& ui_assets();

}  // namespace palvex::platform
