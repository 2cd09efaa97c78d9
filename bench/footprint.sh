#!/usr/bin/env bash
# The applet's footprint, measured from outside: a Release applet on Xvfb with a
# tray watcher, a notification server on a private D-Bus session and an unlocked
# gnome-keyring, paired against the local test service, then N notifications in M
# conversations through the live stream in pages of 50, latency probes, and a
# quiet minute with a heartbeat every 20 s. Prints every figure of the README's
# footprint table.
#
#   bash bench/footprint.sh [--build DIR] [--count N] [--groups M] [--ledger ENTRIES]
#                           [--probes K] [--idle SECONDS] [--wrap "COMMAND ..."]
#                           [--perf FILE] [--keep]
#
#   --build DIR       a Release build folder with ombrix-notifications, ombrix-test-service,
#                     fake-notification-server, fake-tray-watcher and ledger_write
#                     (default build/release)
#   --count, --groups notifications and conversations (default 10000 in 1000)
#   --ledger ENTRIES  start from a prepared ledger of that many entries (default 0)
#   --probes K        single-notification latency probes after the bulk (default 200)
#   --idle SECONDS    the quiet minute's length (default 60)
#   --wrap "CMD ..."  run the applet under a profiler, e.g. --wrap "heaptrack -o /tmp/applet"
#   --perf FILE       record a CPU profile of the quiet minute with perf into FILE
#   --keep            keep the temporary folder (logs, ledger) and print where it is
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
args=()
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift ;;
    --keep) keep=1 ;;
    --count|--groups|--ledger|--probes|--idle|--wrap|--perf) args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "footprint: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-footprint.XXXXXX")
if [ "$keep" -eq 1 ]; then
  echo "footprint: keeping $workdir"
else
  trap 'rm -rf "$workdir"' EXIT
fi
mkdir -p "$workdir"/{home,config,data,cache,runtime,logs}
chmod 700 "$workdir/runtime"

env -i PATH="$PATH" LANG=C.UTF-8 HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/config" \
  XDG_DATA_HOME="$workdir/data" XDG_CACHE_HOME="$workdir/cache" XDG_RUNTIME_DIR="$workdir/runtime" \
  dbus-run-session -- python3 "$root/bench/footprint.py" --root "$root" --build "$build" \
  --workdir "$workdir" "${args[@]}" 2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
