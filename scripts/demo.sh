#!/usr/bin/env bash
# Plays the applet's whole life against a local test service, in one command:
# installs what it needs, builds, starts the test service, starts the applet,
# connects an account through a stand-in browser that approves the pairing, and
# then plays a short story from the service's side (two messages in one
# conversation, the second replacing the first; a third after the popup timed
# out, shown anew; a message from someone else; a withdrawal; a click on a
# notification, told twice by the server), printing as it happens each status
# line, each notification shown, replaced and withdrawn, and each page opened.
#
#   bash scripts/demo.sh              headless: a private D-Bus session with its own
#                                     secret store and a notification server that
#                                     prints what it receives; nothing of yours is used
#   bash scripts/demo.sh --desktop    your desktop session: real tray, real
#                                     notifications; a demo application identifier and
#                                     private data folders keep your own credential,
#                                     settings and notification ledger untouched
#
# Used by the end-to-end test as
#   bash scripts/demo.sh --binaries BUILD_DIR --check
# which skips installing and building, runs headless with the programs of
# BUILD_DIR, and fails when any step of the story does not happen in time, or
# when any line the applet or its commands wrote (every logging category turned
# on) holds an identifier, proof, token, title, body or sender name; with
#   --applet /usr/bin/ombrix-notifications
# it plays the installed applet instead of BUILD_DIR's (the test service and the
# notification server still come from BUILD_DIR), and checks what its package
# installed: the desktop entry and icon the notifications name, and the autostart entry.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=headless
binaries=""
applet=""
check=0
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --desktop) mode=desktop ;;
    --binaries) binaries=$(cd "$2" && pwd); shift ;;
    --applet) applet=$2; shift ;;
    --check) check=1 ;;
    --inside-session) inside=1; workdir=$2; shift ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

# ----------------------------------------------------------------------------
# Outside the session: install, build, make a private home, enter the session.
# ----------------------------------------------------------------------------
if [ "$inside" -eq 0 ]; then
  if [ -z "$binaries" ]; then
    bash "$root/scripts/setup.sh"
    build_dir=$root/build/demo
    extra=()
    if [ "$mode" = desktop ]; then
      build_dir=$root/build/demo-desktop
      extra=(-DOMBRIX_APP_ID=com.quorvanta.ombrix.notifications.demo)
    fi
    say "building (Release) in ${build_dir#"$root"/} ..."
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE=OFF \
      -DOMBRIX_HOST=ombrix.test "${extra[@]}" >/dev/null
    cmake --build "$build_dir" --parallel "$(nproc)" \
      --target ombrix-notifications ombrix-test-service fake-notification-server >/dev/null
    binaries=$build_dir
  fi

  workdir=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-demo.XXXXXX")
  trap 'rm -rf "$workdir"' EXIT
  mkdir -p "$workdir"/{home,config,data,cache,runtime,logs}
  chmod 700 "$workdir/runtime"

  export OMBRIX_DEMO_BINARIES=$binaries OMBRIX_DEMO_MODE=$mode OMBRIX_DEMO_CHECK=$check OMBRIX_DEMO_APPLET=$applet
  if [ "$mode" = desktop ]; then
    # The person's own session bus, tray, notification server and secret store;
    # only the applet's own files go to private folders.
    bash "$0" --inside-session "$workdir"
  else
    # A session bus that starts no notification server by itself (the story
    # chooses when one runs); every other activatable service stays available.
    mkdir -p "$workdir/services"
    for service in /usr/share/dbus-1/services/*.service; do
      [ -e "$service" ] || continue
      grep -q '^Name=org.freedesktop.Notifications$' "$service" || cp "$service" "$workdir/services/"
    done
    cat >"$workdir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$workdir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    env HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/config" XDG_DATA_HOME="$workdir/data" \
      XDG_CACHE_HOME="$workdir/cache" XDG_RUNTIME_DIR="$workdir/runtime" \
      dbus-run-session --config-file="$workdir/session.conf" -- bash "$0" --inside-session "$workdir" \
      2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
  fi
  exit $?
fi

# ----------------------------------------------------------------------------
# Inside the session.
# ----------------------------------------------------------------------------
binaries=$OMBRIX_DEMO_BINARIES
mode=$OMBRIX_DEMO_MODE
check=$OMBRIX_DEMO_CHECK
logs=$workdir/logs
applet_bin=${OMBRIX_DEMO_APPLET:-$binaries/src/ombrix-notifications}
service_bin=$binaries/testservice/ombrix-test-service
server_bin=$binaries/tools/fake-notification-server/fake-notification-server
for program in "$applet_bin" "$service_bin"; do
  [ -x "$program" ] || fail "$program is missing (build it first)"
done

# shellcheck source=scripts/lib/session.sh
. "$root/scripts/lib/session.sh"

# Shows a log file as it grows, each line with a label (none when empty).
show() {
  touch "$2"
  local prefix=""
  [ -n "$1" ] && prefix="$1: "
  tail -n +1 -F "$2" 2>/dev/null > >(sed -u "s/^/$prefix/") &
  pids+=($!)
}

if [ "$mode" = headless ]; then
  start_keyring ombrix-demo-keyring "$logs/keyring.log"

  # A notification server that prints what it is asked to show.
  [ -x "$server_bin" ] || fail "$server_bin is missing (build it first)"
  "$server_bin" >"$logs/notifications.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  show "notifications" "$logs/notifications.log"
  wait_for_name org.freedesktop.Notifications 20
fi

# The local test service. Its credentials live 20 days, so the applet renews one
# right after each pairing; the organization and revision are distinctive, so
# that the check below finds them wherever they would be written.
"$service_bin" --info-file "$workdir/service.info" --receiver-lifetime-days 20 \
  --organization org_e2e_Qv7Xk2mPz9 --first-revision 4815162342 >"$logs/service.log" 2>&1 &
pids+=($!)
wait_for "$workdir/service.info" '^control_port=' 20 "the test service's start"
port=$(sed -n 's/^port=//p' "$workdir/service.info")
ca_file=$(sed -n 's/^ca_file=//p' "$workdir/service.info")
control_port=$(sed -n 's/^control_port=//p' "$workdir/service.info")
say "test service for https://ombrix.test listening on 127.0.0.1:$port"

control() { # command [json] -> the answer's JSON
  # Each message is kept: its title, body and sender name must never be logged.
  [ "$1" != message ] || printf '%s\n' "$2" >>"$workdir/messages.jsonl"
  python3 - "http://127.0.0.1:$control_port/control/$1" "${2:-{\}}" <<'PY'
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as answer:
    sys.stdout.write(answer.read().decode())
PY
}
json_member() { # member < json
  python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}

# The browser: pages are printed, approval pages approved on the test service.
browser=$root/tools/browser-stand-in
show "" "$logs/browser.log" # its lines begin with "browser:"

# The applet, connecting at once.
applet_env=(
  PATH="$browser:$PATH" BROWSER="$browser/xdg-open"
  OMBRIX_BROWSER_LOG="$logs/browser.log" OMBRIX_TEST_SERVICE_CONTROL="http://127.0.0.1:$control_port"
  OMBRIX_CONNECT_TO="127.0.0.1:$port" OMBRIX_CA_FILE="$ca_file"
)
if [ "$mode" = headless ]; then
  applet_env+=(QT_QPA_PLATFORM=offscreen)
else
  applet_env+=(XDG_CONFIG_HOME="$workdir/config" XDG_DATA_HOME="$workdir/data" XDG_CACHE_HOME="$workdir/cache")
fi
[ "$check" -eq 1 ] && applet_env+=(OMBRIX_BROWSER_APPROVAL_DELAY=0)
# When checking, every logging category writes everything, debug lines included
# (one copy below runs without, to show that they are off unless turned on).
logging=()
[ "$check" -eq 1 ] && logging=(QT_LOGGING_RULES='com.quorvanta.ombrix.*=true')
# Everything the one-shot commands print, for the check at the end.
touch "$logs/commands.log"
command_to() { # log arguments...: runs a one-shot command of the applet, its output in `log` (and kept)
  local log=$1 code=0
  shift
  env "${applet_env[@]}" "${logging[@]}" "$applet_bin" "$@" >"$log" 2>&1 || code=$?
  cat "$log" >>"$logs/commands.log"
  return $code
}
say "starting the applet with --connect"
env "${applet_env[@]}" "${logging[@]}" "$applet_bin" --connect >"$logs/applet.log" 2>&1 &
applet_pid=$!
pids+=($applet_pid)
show "applet" "$logs/applet.log"

wait_for "$logs/browser.log" 'opened https://ombrix\.test/notification-applet/connect#' 30 "the approval page"
wait_for "$logs/applet.log" 'status: Live notifications connected' 60 "live delivery after pairing"
say "paired; live notifications connected"

if [ -n "$OMBRIX_DEMO_APPLET" ]; then
  # An installed applet: its prefix holds the desktop entry that starts it, named by its identifier.
  prefix=$(dirname "$(dirname "$applet_bin")")
  mapfile -t starters < <(grep -lE "^Exec=$applet_bin( |\$)" "$prefix"/share/applications/*.desktop 2>/dev/null || true)
  [ ${#starters[@]} -eq 1 ] || fail "expected one desktop entry in $prefix/share/applications that starts $applet_bin, found ${#starters[@]}"
  app_id=$(basename "${starters[0]}" .desktop)
  say "the installed applet's desktop entry: ${starters[0]}"
else
  app_id=$(sed -n 's/^OMBRIX_APP_ID:STRING=//p' "$binaries/CMakeCache.txt")
fi
receiver_items() { # only counted: the listing would show the secret
  secret-tool search --all server "$app_id" user OmbrixNotificationReceiver 2>/dev/null | grep -c '^\[/' || true
}
if [ "$mode" = headless ]; then
  items=$(receiver_items)
  say "the secret store holds $items receiver item(s) for $app_id"
  [ "$check" -eq 0 ] || [ "$items" -eq 1 ] || fail "the receiver item is not in the secret store"
fi

expire() { # the server lets a notification's popup time out (NotificationClosed, reason 1)
  dbus-send --session --print-reply --dest=org.freedesktop.Notifications /control \
    com.quorvanta.ombrix.FakeNotificationServer.EmitNotificationClosed "uint32:$1" uint32:1 >/dev/null
  sleep 0.2
}

step() { # a pause between the scenes, except when checking
  say "--- $*"
  [ "$check" -eq 1 ] || sleep 1
}

if [ "$mode" = headless ]; then
  step "Ada Lovelace writes in the conversation \"Lunch\""
  ada=$(control message '{"title":"Ada Lovelace","body":"Lunch at noon?","sender":"Ada Lovelace","groupKey":"lunch"}' |
    json_member notificationId)
  wait_for "$logs/notifications.log" "notification shown: id=[0-9]+ replaces=0 .*Lunch at noon" 20 "Ada's notification"
  ada_id=$(grep -E 'notification shown: .*Lunch at noon' "$logs/notifications.log" | tail -1 |
    sed -E 's/.*id=([0-9]+) .*/\1/')

  step "Ada writes again in the same conversation: the new message replaces the first"
  ada=$(control message '{"title":"Ada Lovelace","body":"Make it half past twelve.","sender":"Ada Lovelace","groupKey":"lunch"}' |
    json_member notificationId)
  wait_for "$logs/notifications.log" "notification shown: id=$ada_id replaces=$ada_id .*half past twelve" 20 \
    "the replacement of Ada's notification"

  step "Ada's notification times out (it stays in the list); her next message closes it and pops up as new"
  expire "$ada_id"
  ada=$(control message '{"title":"Ada Lovelace","body":"Or one, if that suits.","sender":"Ada Lovelace","groupKey":"lunch"}' |
    json_member notificationId)
  wait_for "$logs/notifications.log" "notification closed: id=$ada_id\$" 20 "the close of Ada's expired notification"
  wait_for "$logs/notifications.log" "notification shown: id=[0-9]+ replaces=0 .*if that suits" 20 \
    "Ada's next message, shown as new"
  ada_id=$(grep -E 'notification shown: .*if that suits' "$logs/notifications.log" | tail -1 |
    sed -E 's/.*id=([0-9]+) .*/\1/')

  step "Grace Hopper writes in another conversation"
  grace=$(control message '{"title":"Grace Hopper","body":"The build is green.","sender":"Grace Hopper","groupKey":"builds"}' |
    json_member notificationId)
  wait_for "$logs/notifications.log" "notification shown: id=[0-9]+ replaces=0 .*build is green" 20 "Grace's notification"
  grace_id=$(grep -E 'notification shown: .*build is green' "$logs/notifications.log" | tail -1 |
    sed -E 's/.*id=([0-9]+) .*/\1/')

  step "Grace's notification times out, then her message is withdrawn on the service: it leaves the list"
  expire "$grace_id"
  control withdraw "{\"notificationId\":\"$grace\"}" >/dev/null
  wait_for "$logs/notifications.log" "notification closed: id=$grace_id\$" 20 "the withdrawal of Grace's notification"

  step "Charles Babbage writes; his name carries an e-mail address, so it is left out"
  control message '{"title":"Difference Engine","body":"The brass gears arrived.","sender":"Charles Babbage <charles@babbage.example>","groupKey":"engine"}' >/dev/null
  wait_for "$logs/notifications.log" "notification shown: id=[0-9]+ replaces=0 .*brass gears arrived" 20 \
    "Charles's notification"
  # It times out and stays in the list: --disconnect, later, still closes it.
  expire "$(grep -E 'notification shown: .*brass gears arrived' "$logs/notifications.log" | tail -1 |
    sed -E 's/.*id=([0-9]+) .*/\1/')"

  step "the person clicks Ada's notification (it shows her latest message); the server tells the click twice"
  for _ in 1 2; do
    dbus-send --session --print-reply --dest=org.freedesktop.Notifications /control \
      com.quorvanta.ombrix.FakeNotificationServer.EmitActionInvoked "uint32:$ada_id" string:default >/dev/null
  done
  wait_for "$logs/browser.log" "opened https://ombrix\.test/conversations/\?notificationId=$ada\$" 20 \
    "the conversation page of Ada's message"
  sleep 1
  pages=$(grep -c "opened https://ombrix\.test/conversations/?notificationId=$ada\$" "$logs/browser.log" || true)
  [ "$pages" -eq 1 ] || fail "one click opened the conversation $pages times"
  if [ "$check" -eq 1 ]; then
    # Asked for: the presenter's fixed events are there (so the rules took effect).
    grep -q 'communication_intent_applied' "$logs/applet.log" || fail "the applet's fixed events were not logged when asked for"
  else
    # The presenter's fixed events stay out of the terminal unless asked for.
    ! grep -Eq 'communication_intent|extension_' "$logs/applet.log" || fail "the applet logged its fixed events"
  fi
  say "the story is over"
else
  step "Ada Lovelace writes in the conversation \"Lunch\""
  control message '{"title":"Ada Lovelace","body":"Lunch at noon?","sender":"Ada Lovelace","groupKey":"lunch"}' >/dev/null
  sleep 3
  step "Ada writes again in the same conversation: the new message replaces the first"
  control message '{"title":"Ada Lovelace","body":"Make it half past twelve.","sender":"Ada Lovelace","groupKey":"lunch"}' >/dev/null
  sleep 3
  step "Ada's popup times out (it stays in the list); her next message takes its place and pops up anew"
  sleep 8
  control message '{"title":"Ada Lovelace","body":"Or one, if that suits.","sender":"Ada Lovelace","groupKey":"lunch"}' >/dev/null
  sleep 3

  step "Grace Hopper writes in another conversation"
  grace=$(control message '{"title":"Grace Hopper","body":"The build is green.","sender":"Grace Hopper","groupKey":"builds"}' |
    json_member notificationId)
  sleep 3
  step "Grace's message is withdrawn on the service"
  control withdraw "{\"notificationId\":\"$grace\"}" >/dev/null
  say "click Ada's notification to see its conversation page \"open\" (the stand-in browser prints it);"
  say "the demo ends in 60 seconds, or when you press Enter"
  # Without a terminal (started from a launcher or a script) there is no Enter to wait for.
  if { : </dev/tty; } 2>/dev/null; then
    read -r -t 60 _ </dev/tty || true
  else
    sleep 60
  fi
fi

if [ "$mode" = headless ]; then
  # Ends the applet with a signal; fails unless it exits 0 within `limit` seconds.
  end_applet() { # signal limit
    local code=0 watchdog
    kill -"$1" "$applet_pid"
    ( sleep "$2"; kill -KILL "$applet_pid" 2>/dev/null ) &
    watchdog=$!
    wait "$applet_pid" || code=$?
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    [ "$code" -ne 137 ] || fail "the applet did not end within $2 s of SIG$1"
    [ "$code" -eq 0 ] || fail "the applet ended by SIG$1 with status $code, not 0"
    say "the applet quit on SIG$1 with status 0"
  }
  start_applet() { # [arguments...]: with the logging rules of the story
    env "${applet_env[@]}" "${logging[@]}" "$applet_bin" "$@" >>"$logs/applet.log" 2>&1 &
    applet_pid=$!
    pids+=($applet_pid)
  }
  start_quiet_applet() { # as a session starts it: the default logging rules
    env "${applet_env[@]}" "$applet_bin" >>"$logs/applet.log" 2>&1 &
    applet_pid=$!
    pids+=($applet_pid)
  }
  connections() { grep -c 'status: Live notifications connected' "$logs/applet.log" || true; }
  wait_for_connection() { # count before
    local deadline=$((SECONDS + 60))
    until [ "$(connections)" -gt "$1" ]; do
      [ $SECONDS -lt $deadline ] || fail "live delivery did not resume within 60 s"
      sleep 0.2
    done
  }
  # No temporary file of a save (NAME.XXXXXX) is left beside the applet's files.
  no_temporary_files() {
    local left
    left=$(find "$workdir/data/$app_id" "$workdir/config/$app_id" -type f -regextype posix-extended \
      -regex '.*\.[A-Za-z0-9]{6}' 2>/dev/null || true)
    [ -z "$left" ] || fail "temporary files left behind: $left"
  }

  step "a message in a new conversation, and at once the session ends (SIGTERM, as at logout)"
  control message '{"title":"Grace Hopper","body":"Standup at ten.","sender":"Grace Hopper","groupKey":"standup"}' \
    >/dev/null
  # Watched closely: the signal comes right after the notification, before any lazy save.
  deadline=$((SECONDS + 20))
  until grep -Eq 'notification shown: id=[0-9]+ replaces=0 .*Standup at ten' "$logs/notifications.log"; do
    [ $SECONDS -lt $deadline ] || fail "the standup notification did not show within 20 s"
    sleep 0.01
  done
  end_applet TERM 2
  no_temporary_files
  standup_id=$(grep -E 'notification shown: .*Standup at ten' "$logs/notifications.log" | tail -1 |
    sed -E 's/.*id=([0-9]+) .*/\1/')

  step "the next login: a new copy, under the same notification server, replaces that notification"
  before=$(connections)
  quiet_from=$(wc -l <"$logs/applet.log")
  start_quiet_applet
  wait_for_connection "$before"
  control message '{"title":"Grace Hopper","body":"Standup moved to eleven.","sender":"Grace Hopper","groupKey":"standup"}' \
    >/dev/null
  wait_for "$logs/notifications.log" "notification shown: id=[0-9]+ replaces=[0-9]+ .*moved to eleven" 20 \
    "the next standup message"
  grep -Eq "notification shown: id=$standup_id replaces=$standup_id .*moved to eleven" "$logs/notifications.log" ||
    fail "the new copy did not replace the notification the last one showed"
  [ "$(grep -Ec 'replaces=0 .*Standup' "$logs/notifications.log")" -eq 1 ] ||
    fail "the standup conversation has a second notification"
  say "notification $standup_id was replaced in place"

  step "--status, interrupted while the running copy does not answer, ends by that signal (Ctrl-C, SIGTERM)"
  kill -STOP "$applet_pid"
  env "${applet_env[@]}" "${logging[@]}" python3 - "$applet_bin" "$logs/commands.log" <<'PY' ||
import signal, subprocess, sys, time
output = open(sys.argv[2], "ab")
for sig in (signal.SIGINT, signal.SIGTERM):
    command = subprocess.Popen([sys.argv[1], "--status"], stdout=output, stderr=output)
    time.sleep(1.0)
    if command.poll() is not None:
        sys.exit("--status ended (%d) while the running copy could not answer" % command.returncode)
    command.send_signal(sig)
    try:
        code = command.wait(timeout=5)
    except subprocess.TimeoutExpired:
        command.kill()
        sys.exit("--status did not end within 5 s of %s" % sig.name)
    # Died of the signal itself (a negative code), as a shell loop around it expects.
    if code != -sig:
        sys.exit("--status interrupted by %s ended with %d, not by the signal" % (sig.name, code))
    print("demo: --status interrupted by %s ended by %s" % (sig.name, sig.name))
PY
    { kill -CONT "$applet_pid"; fail "an interrupted --status"; }
  kill -CONT "$applet_pid"

  step "the next login starts the applet before any notification server (SIGHUP ends this copy)"
  end_applet HUP 2
  # That copy ran with the default rules: no debug line, no fixed event.
  ! tail -n +"$((quiet_from + 1))" "$logs/applet.log" |
    grep -Eq 'communication_intent|extension_|worker session opened|stream event:|no renewal due' ||
    fail "with the default logging rules the applet wrote debug lines or its fixed events"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  start_applet
  wait_for "$logs/applet.log" 'status: No desktop notification service is running' 30 \
    "the status without a notification service"
  control message '{"title":"Ada Lovelace","body":"Are you coming?","sender":"Ada Lovelace","groupKey":"lunch"}' \
    >/dev/null
  sleep 1
  ! grep -q 'Are you coming' "$logs/notifications.log" || fail "a message was shown without a notification server"

  step "the notification server starts: the message kept meanwhile is shown"
  before=$(connections)
  "$server_bin" >>"$logs/notifications.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_for "$logs/notifications.log" 'notification shown: .*Are you coming' 30 "the message kept meanwhile"
  wait_for_connection "$before"
fi

step "the applet is started a second time: the running copy stays the only one"
command_to "$logs/second.log" || fail "a second copy did not end cleanly"
sed 's/^/second copy: /' "$logs/second.log"
grep -q 'already running' "$logs/second.log" || fail "a second copy did not step aside"

if [ "$mode" = headless ]; then
  step "the service refuses the next worker session (403): the status says so, and --status tells why"
  control fail '{"pathSuffix":"/worker-sessions","status":403}' >/dev/null
  control close-streams >/dev/null
  wait_for "$logs/applet.log" 'status: Ombrix rejected the notification connection' 20 "the refused worker session"
  if command_to "$logs/status.log" --status; then fail "--status exited 0 with the connection refused"; fi
  sed 's/^/status: /' "$logs/status.log"
  grep -Eq '^Last failure: +receiverRejected \(HTTP 403\): worker session: the service refused the receiver, ' \
    "$logs/status.log" || fail "--status did not tell the last failure"
fi

step "ombrix-notifications --connect asks the running copy to connect again"
command_to "$logs/second.log" --connect || fail "--connect was not handed over"
wait_for "$logs/applet.log" 'asked to connect by another copy' 20 "the hand-over of --connect"
connected() { grep -c 'status: Live notifications connected' "$logs/applet.log" || true; }
connected_before=$(connected)
deadline=$((SECONDS + 60))
until [ "$(connected)" -gt "$connected_before" ]; do
  [ $SECONDS -lt $deadline ] || fail "live delivery after the second pairing did not happen within 60 s"
  sleep 0.2
done
if [ "$mode" = headless ]; then
  items=$(receiver_items)
  say "paired again; the secret store holds $items receiver item(s) for $app_id"
  [ "$check" -eq 0 ] || [ "$items" -eq 1 ] || fail "the second pairing did not replace the receiver item"
  grep -Eq 'live delivery recovered after [0-9]+ failed attempts?$' "$logs/applet.log" ||
    fail "the applet did not tell that live delivery recovered"
  [ "$(grep -c 'the receiver credential was renewed' "$logs/applet.log")" -ge 2 ] ||
    fail "the credential was not renewed after each pairing"
fi

if [ "$mode" = headless ]; then
  # What a person sees from a terminal: --status, then --disconnect.
  status() { command_to "$logs/status.log" --status; }
  secret_members() { # the record's identifiers and proof, which --status must never print
    secret-tool lookup server "$app_id" user OmbrixNotificationReceiver 2>/dev/null | python3 -c '
import base64, json, sys
text = sys.stdin.read().strip()
try:
    record = json.loads(text)
except ValueError:  # QtKeychain keeps binary data base64-encoded
    record = json.loads(base64.b64decode(text))
for key in ("receiverId", "refreshProof", "organizationId"):
    print(record[key])
'
  }
  step "ombrix-notifications --status, with everything in place"
  status || { sed 's/^/status: /' "$logs/status.log"; fail "--status did not exit 0 with everything in place"; }
  sed 's/^/status: /' "$logs/status.log"
  grep -q 'running .* Live notifications connected' "$logs/status.log" || fail "--status did not show the running copy's status"
  grep -q 'receiver item present, expires in' "$logs/status.log" || fail "--status did not show the receiver item"
  secret_members >"$workdir/members" || fail "the receiver item could not be read back"
  [ "$(grep -c . "$workdir/members")" -eq 3 ] || fail "the receiver item lacks its identifiers"
  while read -r secret; do
    ! grep -qF -- "$secret" "$logs/status.log" || fail "--status printed an identifier or a secret"
  done <"$workdir/members"

  step "every notification names an icon of the installed theme and the installed desktop entry"
  if [ -z "$OMBRIX_DEMO_APPLET" ]; then
    prefix=$workdir/prefix
    cmake --install "$binaries" --prefix "$prefix" >/dev/null
  fi
  dbus-send --session --print-reply=literal --dest=org.freedesktop.Notifications /control \
    com.quorvanta.ombrix.FakeNotificationServer.Calls >"$workdir/calls.json"
  python3 - "$workdir/calls.json" "$prefix/share" "$app_id" <<'PY' || fail "a notification names an icon or desktop entry that is not installed"
import json, os, struct, sys
calls = [c for c in json.loads(open(sys.argv[1]).read().strip()) if c["method"] == "Notify"]
share, app_id = sys.argv[2], sys.argv[3]
theme = os.path.join(share, "icons", "hicolor")
assert calls, "no Notify call"
for call in calls:
    icon = call["appIcon"]
    # The installed icon by its path, or (not installed where the applet looks) its name.
    known = os.path.isfile(icon) if icon.startswith("/") else \
        icon == app_id and os.path.isfile(os.path.join(theme, "scalable", "apps", icon + ".svg"))
    if not known:
        sys.exit("Notify named the icon %r, which is not installed" % icon)
    if call["hints"].get("desktop-entry") != app_id:
        sys.exit("the desktop-entry hint is not the application identifier")
    if not os.path.isfile(os.path.join(share, "applications", app_id + ".desktop")):
        sys.exit("the desktop-entry hint %r names no installed desktop entry" % app_id)
# The rendered sizes beside the SVG, each of its size; never the theme's own index.
for size in (16, 22, 24, 32, 48, 64, 128, 256):
    png = os.path.join(theme, "%dx%d" % (size, size), "apps", app_id + ".png")
    with open(png, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", header[16:24]) != (size, size):
        sys.exit("%s is not a %d px PNG" % (png, size))
# Under /usr the theme's own package (hicolor-icon-theme) may have put it there;
# the package check sees that ours does not ship it.
if share != "/usr/share" and os.path.exists(os.path.join(theme, "index.theme")):
    sys.exit("the install brought the icon theme's own index.theme")
print("demo: %d notifications, each naming the icon %s; PNG sizes 16 to 256 installed" % (len(calls), calls[0]["appIcon"]))
PY
  [ -f "$prefix/share/icons/hicolor/symbolic/apps/$app_id-symbolic.svg" ] || fail "the symbolic icon is not installed"
  if [ -n "$OMBRIX_DEMO_APPLET" ]; then
    # Sessions start it from the system's autostart folder (/etc/xdg for the prefix /usr).
    autostart=$prefix/etc/xdg/autostart/$app_id.desktop
    [ "$prefix" != /usr ] || autostart=/etc/xdg/autostart/$app_id.desktop
    grep -qE "^Exec=$applet_bin( |\$)" "$autostart" 2>/dev/null || fail "no autostart entry $autostart starts $applet_bin"
    say "the autostart entry $autostart starts $applet_bin"
  fi

  step "ombrix-notifications --disconnect forgets the account on this computer"
  shown_before=$(dbus-send --session --print-reply --dest=org.freedesktop.Notifications /control \
    com.quorvanta.ombrix.FakeNotificationServer.Shown | grep -c uint32 || true)
  [ "$shown_before" -gt 0 ] || fail "no notification was shown before --disconnect"
  command_to "$logs/disconnect.log" --disconnect ||
    { cat "$logs/disconnect.log"; fail "--disconnect failed"; }
  sed 's/^/disconnect: /' "$logs/disconnect.log"
  wait_for "$logs/applet.log" 'status: Ombrix account not connected' 20 "the status after --disconnect"
  items=$(receiver_items)
  [ "$items" -eq 0 ] || fail "the receiver item is still in the secret store after --disconnect"
  shown_after=$(dbus-send --session --print-reply --dest=org.freedesktop.Notifications /control \
    com.quorvanta.ombrix.FakeNotificationServer.Shown | grep -c uint32 || true)
  [ "$shown_after" -eq 0 ] || fail "$shown_after notification(s) still shown after --disconnect"
  say "the receiver item is gone and the applet's notifications are closed"
  if status; then fail "--status exited 0 without an account"; fi
  sed 's/^/status: /' "$logs/status.log"
  grep -q 'running .* Ombrix account not connected' "$logs/status.log" || fail "--status did not read \"Ombrix account not connected\""
  grep -q '^To fix: Connect this computer' "$logs/status.log" || fail "--status did not say to connect"

  step "the notification server goes away: --status says what to fix"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  if status; then fail "--status exited 0 without a notification server"; fi
  sed 's/^/status: /' "$logs/status.log"
  grep -q '^Notification server: *none answers' "$logs/status.log" || fail "--status did not see the missing server"
  grep -q '^To fix: Start a desktop notification service' "$logs/status.log" || fail "--status did not name the fix"
fi

if [ "$mode" = headless ] && [ "$check" -eq 1 ]; then
  step "no line the applet or its commands wrote holds an identifier, proof, token, title, body or sender name"
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:$control_port/control/state" >"$workdir/state.json"
  python3 - "$workdir/state.json" "$workdir/messages.jsonl" "$logs/applet.log" "$logs/commands.log" <<'PY' ||
import json, sys
state = json.load(open(sys.argv[1]))
secrets = {value: "an identifier, proof or token the service handed out" for value in state["issued"]}
for receiver in state["receivers"]:
    secrets[receiver["receiverId"]] = "a receiver identifier"
    secrets[receiver["organizationId"]] = "an organization identifier"
    # Every revision a receiver had: the first one, and one more for each refresh.
    last = int(receiver["authorizationRevision"])
    for revision in range(last - receiver["refreshes"], last + 1):
        secrets[str(revision)] = "an authorization revision"
for line in open(sys.argv[2]):
    message = json.loads(line)
    for member, what in (("title", "a title"), ("body", "a body"), ("sender", "a sender name")):
        if message.get(member):
            secrets[message[member]] = what
lines = []
for path in sys.argv[3:]:
    lines += [(path.rsplit("/", 1)[-1], number, text) for number, text in enumerate(open(path, errors="replace"), 1)]
# Every category wrote: the check below reads debug lines of each, not an empty log.
for expected in ("worker session opened", "POST pairing/start: status 200", "renewal due:",
                 "sender name dropped: contact details", "live delivery failed: receiverRejected (HTTP 403)",
                 "communication_intent_applied"):
    if not any(expected in text for _, _, text in lines):
        sys.exit("no line says %r: the logging rules did not take effect" % expected)
found = [(name, number, what, text.rstrip()) for name, number, text in lines
         for secret, what in secrets.items() if secret in text]
for name, number, what, text in found:
    print("demo: %s:%d holds %s: %s" % (name, number, what, text), file=sys.stderr)
if found:
    sys.exit(1)
print("demo: %d lines hold none of %d identifiers, proofs, tokens, titles, bodies and sender names"
      % (len(lines), len(secrets)))
PY
    fail "a line the applet or its commands wrote holds an identifier, a secret or a message's text"
fi

kill "$applet_pid" 2>/dev/null || true
wait "$applet_pid" 2>/dev/null || true
sleep 0.3
say "done"
exit 0
