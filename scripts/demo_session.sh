#!/usr/bin/env bash
# One demo session from a built tree: demo_session.sh <build folder>. Writes the sample IPA
# into the build folder, starts the simulator on a private socket and the program with
# throwaway data and temporary folders; when the window closes (also on Ctrl-C or SIGTERM)
# the simulator stops and the throwaway folders go.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: demo_session.sh <build folder>}" && pwd)

sample="$build/demo-sample.ipa"
"$build/tests/fake_ipatool/demo_ipa" "$sample"

work=$(mktemp -d "${TMPDIR:-/tmp}/halcyrix-demo.XXXXXX")
devsim_pid=""
app_pid=""
cleanup() {
    if [ -n "$devsim_pid" ] && kill -0 "$devsim_pid" 2>/dev/null; then
        kill -TERM "$devsim_pid" 2>/dev/null || true
        wait "$devsim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# A signal closes the window as its close button does; cleanup follows the program's exit.
on_signal() {
    [ -n "$app_pid" ] || exit 130
    kill -TERM "$app_pid" 2>/dev/null || true
}
trap on_signal INT TERM HUP

mkdir -m 700 "$work/data" "$work/tmp"
# The simulator logs every request it serves to devsim.log while the session runs.
"$build/tests/devsim/devsim" --socket "$work/usbmuxd.sock" --scenario tests/devsim/demo.json \
    --verbose >"$work/devsim.out" 2>"$work/devsim.log" &
devsim_pid=$!
for _ in $(seq 100); do
    grep -qx ready "$work/devsim.out" && break
    if ! kill -0 "$devsim_pid" 2>/dev/null; then
        cat "$work/devsim.log" >&2
        echo "Имитатор iPhone не запустился." >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -qx ready "$work/devsim.out"; then
    echo "Имитатор iPhone не ответил за 10 секунд." >&2
    exit 1
fi

cat <<TEXT
Демонстрация: имитируемые iPhone (tests/devsim/demo.json) и демо-аккаунт App Store.
  Вход в Apple ID: любой e-mail и пароль, код подтверждения 123456.
  IPA для установки: $sample
  Если App ID не найден автоматически, введите, например, 1094591345 (Pokémon GO).
Закройте окно, чтобы завершить демонстрацию.
TEXT

# The fake ipatool keeps its sign-in in TMPDIR, so every session starts signed out.
USBMUXD_SOCKET_ADDRESS="UNIX:$work/usbmuxd.sock" LOCALAPPDATA="$work/data" TMPDIR="$work/tmp" \
    "$build/src/app/halcyrix" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
while kill -0 "$app_pid" 2>/dev/null; do
    status=0
    wait "$app_pid" || status=$?
done
exit "$status"
