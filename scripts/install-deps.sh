#!/usr/bin/env bash
# Installs the Debian packages Zunacast needs to build, test and run.
# Idempotent: installs only what is missing, refreshing the package lists first when something is.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libace-dev libace-ssl-dev libssl-dev
  libsqlite3-dev sqlite3
  libmozjs-102-dev libtag1-dev libtinyxml-dev libutfcpp-dev
  libboost-filesystem-dev libboost-regex-dev
  libgtest-dev qt6-base-dev libminiupnpc-dev
  libvips-dev  # decoding and scaling pictures (src/imaging)
  fonts-dejavu-core  # text in the window when it runs offscreen (tests, screenshots)
  curl openssl
  ffmpeg musepack-tools  # audio files of every format made at test time (tests/support/TestMedia)
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes (scripts/fuzz.sh)
  chromium chromium-driver python3-selenium  # the browser tests (tests/ui)
  gssdp-tools gupnp-tools gir1.2-gupnp-1.6 gir1.2-gupnp-av-1.0 python3-gi xvfb iproute2 util-linux  # UPnP control points (tests/dlna)
  debhelper lintian man-db systemd  # the Debian packages (scripts/package.sh) and their tests
  python3-jsonschema  # the apps' API answers checked against its OpenAPI description (tests/subsonic)
)
# An independent client of the apps' API (tests/subsonic/client) runs on node with one npm package.
# A node that came with its own npm (from another source than Debian) is kept as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
