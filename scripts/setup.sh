#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the application and the
# tests need, when any of them is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libargon2-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libgtest-dev googletest libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver xdotool
  python3 python3-selenium chromium chromium-driver iproute2
)

# The page is built with Node.js and npm. Check the commands, not the
# packages: a machine may have Node from elsewhere.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
