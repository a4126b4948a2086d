#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those missing).
set -euo pipefail

packages=(
  g++ cmake ninja-build mold pkg-config ccache clang-format ca-certificates base-files openssl python3 sqlite3
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libzip-dev zlib1g-dev ffmpeg iproute2
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-qpa-plugins qtkeychain-qt6-dev libsecret-1-0 dbus dbus-x11
  gnome-keyring libplist-dev libarchive-dev python3-dbusmock xvfb xauth trayer xdotool xdg-utils fonts-dejavu-core
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
