#!/usr/bin/env bash
# Installs what is missing, builds and starts Halcyrix.  --demo: against a simulated iPhone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

demo=0
for arg in "$@"; do
    case "$arg" in
        --demo) demo=1 ;;
        *) echo "Неизвестный параметр: $arg (есть только --demo)" >&2; exit 2 ;;
    esac
done

if [ "$demo" -eq 1 ]; then
    exec bash scripts/demo.sh
fi
ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
build_targets halcyrix
exec build/src/app/halcyrix
