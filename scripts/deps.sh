# Sourced by run.sh and test.sh: installs the Debian packages that are missing.
# Usage: ensure_packages pkg...
# A second run finds everything installed and returns at once.

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins libzip-dev zlib1g-dev
    nlohmann-json3-dev libimobiledevice-dev libplist-dev libusbmuxd-dev libssl-dev)
# usbmuxd is the service through which a real iPhone on the cable is reached.
RUN_PACKAGES=(usbmuxd fonts-dejavu-core)
TEST_PACKAGES=(libgtest-dev libgmock-dev libimobiledevice-utils ideviceinstaller zip unzip
    openssl python3)
# The demo builds the simulator and the fake ipatool, which live in the test tree.
DEMO_PACKAGES=(libgtest-dev libgmock-dev)

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Устанавливаю пакеты: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures (once) and builds the given targets in build/.
build_targets() {
    local top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ ! -f "$top/build/build.ninja" ]; then
        cmake -S "$top" -B "$top/build" -G Ninja -DHALCYRIX_WERROR=ON
    fi
    cmake --build "$top/build" --parallel "$(nproc)" ${1:+--target "$@"}
}
