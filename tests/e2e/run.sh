#!/usr/bin/env bash
# The applet end to end, with the programs of one build folder: a private D-Bus
# session with its own unlocked secret store and the fake notification server,
# the local test service and the stand-in browser. The applet pairs through
# --connect, shows delivered messages (a replacement and a withdrawal among
# them), and a click on a notification opens its conversation page.
#
#   bash tests/e2e/run.sh BUILD_DIR
#   bash tests/e2e/run.sh BUILD_DIR --applet /usr/bin/ombrix-notifications
#                         the installed applet instead of BUILD_DIR's (scripts/package.sh --check)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] || { [ $# -eq 3 ] && [ "$2" = --applet ]; } ||
  { echo "usage: run.sh BUILD_DIR [--applet PATH]" >&2; exit 2; }
exec bash "$root/scripts/demo.sh" --binaries "$1" --check "${@:2}"
