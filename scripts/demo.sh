#!/usr/bin/env bash
# The demo (scripts/run.sh --demo): Halcyrix against the simulated iPhones of
# tests/devsim/demo.json and the demo account of tests/fake_ipatool. It builds in
# build-demo-run/, whose program carries the fake ipatool's digest; build/ stays the real one.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
source scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"

build="$top/build-demo-run"
if ! grep -qx 'HALCYRIX_IPATOOL:STRING=fake_ipatool' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$top" -B "$build" -G Ninja -DHALCYRIX_WERROR=ON -DHALCYRIX_BUILD_TESTS=ON \
        -DHALCYRIX_IPATOOL=fake_ipatool
fi
cmake --build "$build" --parallel "$(nproc)" --target halcyrix devsim demo_ipa
exec bash scripts/demo_session.sh "$build"
