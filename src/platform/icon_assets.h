// The application's icons (icons/*.png), embedded in the binary at build
// time for the window and the tray.
#pragma once

#include <cstddef>
#include <vector>

namespace palvex::platform {

struct IconAsset {
  const char* name;  // "128x128.png"
  const unsigned char* data;
  size_t size;
};

const std::vector<IconAsset>& icon_assets();

}  // namespace palvex::platform
