#!/usr/bin/env bash
# demo_session_test.sh <source folder> <build folder>: a demo session reaches the simulated
# iPhones, and SIGTERM closes it without leaving the simulator or the throwaway folder; the
# App IDs the README offers turn demo.json's cloud records into installed apps.
set -euo pipefail
source_dir=$1
build=$2
scratch=$(mktemp -d)
session_pid=""
finish() {
    if [ -n "$session_pid" ] && kill -0 "$session_pid" 2>/dev/null; then
        kill -TERM "$session_pid" 2>/dev/null || true
        wait "$session_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Polls `condition` (a command) every 0.1 s for up to `seconds`.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

mkdir "$scratch/tmp"
TMPDIR="$scratch/tmp" FAKE_IPATOOL_CALLS="$scratch/calls" \
    bash "$source_dir/scripts/demo_session.sh" "$build" >"$scratch/out" 2>&1 &
session_pid=$!

work_log() { compgen -G "$scratch/tmp/halcyrix-demo.*/devsim.log" | head -n 1; }
lists_loaded() {
    local log
    log=$(work_log) || return 1
    # The selected iPhone's cloud list asks with placeholders: the window has its lists.
    grep -q 'installation_proxy 00008110-000A1C2E3E90801E Browse .*ShowPlaceholders' "$log"
}
wait_for 60 lists_loaded || { cat "$scratch/out" >&2; fail "the program never listed the apps"; }
work=$(dirname "$(work_log)")
grep -q "IPA для установки: $build/demo-sample.ipa" "$scratch/out" || fail "no sample path shown"
unzip -p "$build/demo-sample.ipa" 'Payload/Sample.app/Info.plist' |
    grep -q '<string>com.halcyrix.demo.sample</string>' || fail "the sample IPA has no bundle id"
if [ -x "$build/src/app/tools/ipatool" ]; then
    # A build with the fake's digest runs it at start-up to read the sign-in.
    wait_for 20 grep -q '"auth","info"' "$scratch/calls" || fail "ipatool was never run"
fi

session_gone() { ! kill -0 "$session_pid" 2>/dev/null; }
kill -TERM "$session_pid"
wait_for 20 session_gone || fail "the session outlived SIGTERM"
status=0
wait "$session_pid" || status=$?
session_pid=""
[ "$status" -eq 0 ] || { cat "$scratch/out" >&2; fail "the session ended with status $status"; }
[ ! -e "$work" ] || fail "the throwaway folder $work is still there"
! grep -qsaF "$work" /proc/[0-9]*/cmdline || fail "a process of the session is still running"

# Each App ID the README offers downloads an IPA of one of demo.json's cloud records.
fake="$build/tests/fake_ipatool/fake_ipatool"
ipatool() {
    env -u FAKE_IPATOOL_SCENARIO TMPDIR="$scratch/tmp" "$fake" --non-interactive \
        --format json --keychain-passphrase demo "$@"
}
ipatool auth login -e demo@example.ru -p demo --auth-code 123456 | grep -q '"success":true' ||
    fail "the demo account did not sign in"
cloud_ids=$(python3 -c '
import json, sys
for app in json.load(open(sys.argv[1]))["devices"][0]["apps"]:
    if isinstance(app, dict) and (app.get("IsPlaceholder") or app.get("IsDemotedApp")):
        print(app["CFBundleIdentifier"])' "$source_dir/tests/devsim/demo.json")
for app_id in 1094591345 284993459 304878510 284882215 398018310; do
    ipatool download -o "$scratch/$app_id.ipa" -i "$app_id" | grep -q '"success":true' ||
        fail "the demo account could not download $app_id"
    bundle_id=$(unzip -p "$scratch/$app_id.ipa" 'Payload/*.app/Info.plist' |
        sed -n '/CFBundleIdentifier/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}')
    grep -qx "$bundle_id" <<<"$cloud_ids" || fail "App ID $app_id gives $bundle_id, not a cloud record"
done
echo "demo session: lists loaded, closed on SIGTERM, cleaned up; the offered App IDs match"
