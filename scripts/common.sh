# Shared by the scripts: install what is missing, configure and build a preset.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

RUN_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libsqlite3-dev libssl-dev
              fonts-liberation fonts-dejavu-core)
TEST_PACKAGES=(openssl acl iproute2 clang libclang-rt-14-dev
               xvfb xauth xdotool socat python3 redis-server mosquitto bsdextrautils
               dpkg-dev file lintian desktop-file-utils appstream)

# Installs the Debian packages of "$@" that are not installed yet.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo -n)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# build_preset NAME [--target T...]: configures (once) and builds one of
# CMakePresets.json's presets, or only the targets named; a second run only
# rebuilds what changed.
build_preset() {
  local preset=$1
  shift
  (cd "$ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$JOBS" "$@")
}
