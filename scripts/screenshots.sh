#!/usr/bin/env bash
# Takes the README's pictures on two real (virtual) desktops.
#
# X11: Xvfb with xfwm4, an xfce4-panel whose tray hosts StatusNotifierItems,
# dunst as the notification server and gnome-keyring, all on a private D-Bus
# session. The applet, installed into a temporary prefix (a prefix without the
# theme's index.theme, as /usr/local is), connects to the local test service
# through the stand-in browser; then a message arrives, the menu is opened with a
# left click, and "Show Test Notification" is chosen with no notification server
# running.
#
# Wayland: sway (headless) with waybar's tray and mako, run as an unprivileged
# user (sway refuses root), the applet on Qt's Wayland platform. A message
# arrives and is clicked through a virtual pointer: its conversation opens with
# the activation token mako gives.
#
# Saves into docs/:
#
#   status-window.png      the status window, opened on its own with no tray (Xfce
#                          before its panel starts, as on stock GNOME)
#   tray.png               the panel's tray with the applet's icon, once the panel came (Xfce)
#   menu.png               the menu, opened by a left click on the icon (Xfce)
#   notification.png       a message as dunst shows it (Xfce)
#   dialog.png             the message box about the missing notification service
#   sway-tray.png          waybar's tray with the applet's item (sway)
#   sway-status-window.png the status window a left click on the item opens (sway)
#   sway-notification.png  a message as mako shows it (sway)
#
#   bash scripts/screenshots.sh [--binaries BUILD_DIR]
#
# OMBRIX_SHOTS_LANG=de_DE.UTF-8 takes the menu and the message box on Xfce in
# that language instead, saved as de-menu.png and de-dialog.png (no sway pictures).
# OMBRIX_SHOTS_DISPLAY=:N picks the X display (a free one at random otherwise);
# OMBRIX_SHOTS_OUT=FOLDER saves there instead of docs/; OMBRIX_SHOTS_PREFIX=PATH
# photographs a copy installed there (/usr, /usr/local) instead of a temporary
# one; OMBRIX_SHOTS_SWAY_USER=UID runs the sway session as that user (65534).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binaries=""
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --binaries) binaries=$(cd "$2" && pwd); shift ;;
    --inside-session) inside=1; workdir=$2; shift ;;
    --inside-sway) inside=2; workdir=$2; shift ;;
    -h|--help) sed -n '2,36p' "$0"; exit 0 ;;
    *) echo "screenshots: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

say() { printf 'screenshots: %s\n' "$*"; }
fail() { printf 'screenshots: FAILED: %s\n' "$*" >&2; exit 1; }

if [ "$inside" -eq 0 ]; then
  bash "$root/scripts/setup.sh" --pictures
  if [ -z "$binaries" ]; then
    binaries=$root/build/demo
    say "building (Release) in ${binaries#"$root"/} ..."
    cmake -S "$root" -B "$binaries" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE=OFF \
      -DOMBRIX_HOST=ombrix.test >/dev/null
    cmake --build "$binaries" --parallel "$(nproc)" --target ombrix-notifications ombrix-test-service >/dev/null
  fi
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-screenshots.XXXXXX")
  # The Wayland session's folder, owned by the user that runs it.
  sway_user=${OMBRIX_SHOTS_SWAY_USER:-65534}
  swaydir=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-sway.XXXXXX")
  xvfb=""
  cleanup_outer() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    [ -n "${OMBRIX_SHOTS_KEEP:-}" ] || rm -rf "$workdir" "$swaydir"
  }
  trap cleanup_outer EXIT
  mkdir -p "$workdir"/{home,config,data,cache,runtime,logs,shots}
  chmod 700 "$workdir/runtime"
  prefix=${OMBRIX_SHOTS_PREFIX:-$workdir/prefix}
  [ -n "${OMBRIX_SHOTS_PREFIX:-}" ] || cmake --install "$binaries" --prefix "$prefix" >/dev/null

  shots_lang=${OMBRIX_SHOTS_LANG:-}
  display=${OMBRIX_SHOTS_DISPLAY:-:$((90 + RANDOM % 100))}
  Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$workdir/logs/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

  # A session bus that starts no notification server by itself: the dialog is
  # taken with none running. Every other activatable service stays available.
  mkdir -p "$workdir/services"
  for service in /usr/share/dbus-1/services/*.service; do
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

  data_dirs=$prefix/share:/usr/local/share:/usr/share
  [ "$prefix" != /usr ] || data_dirs=/usr/local/share:/usr/share
  env ${shots_lang:+LANG="$shots_lang" LANGUAGE= LC_ALL=} \
    HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/config" XDG_DATA_HOME="$workdir/data" \
    XDG_CACHE_HOME="$workdir/cache" XDG_RUNTIME_DIR="$workdir/runtime" DISPLAY="$display" \
    XDG_DATA_DIRS="$data_dirs" XDG_CURRENT_DESKTOP=XFCE \
    OMBRIX_SHOTS_BINARIES="$binaries" OMBRIX_SHOTS_PREFIX="$prefix" \
    dbus-run-session --config-file="$workdir/session.conf" -- bash "$0" --inside-session "$workdir" \
    2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
  kill "$xvfb" 2>/dev/null || true
  xvfb=""

  if [ -n "$shots_lang" ]; then
    out=${OMBRIX_SHOTS_OUT:-$root/docs}
    language=${shots_lang%%_*}
    mkdir -p "$out"
    for name in menu dialog; do cp "$workdir/shots/$name.png" "$out/$language-$name.png"; done
    say "saved: $language-menu.png $language-dialog.png into $out"
    exit 0
  fi

  # The Wayland session, as an unprivileged user in a folder of its own; the
  # build folder and this checkout need only be readable by that user.
  mkdir -p "$swaydir"/{home,config,data,cache,runtime,logs,shots}
  chmod 700 "$swaydir/runtime"
  if [ -z "${OMBRIX_SHOTS_PREFIX:-}" ]; then
    cp -a "$prefix" "$swaydir/prefix"
    sway_prefix=$swaydir/prefix
  else
    sway_prefix=$prefix
  fi
  cp -a "$workdir/services" "$swaydir/services"
  sed "s|$workdir/services|$swaydir/services|" "$workdir/session.conf" >"$swaydir/session.conf"
  chown -R "$sway_user:$sway_user" "$swaydir"
  data_dirs=$sway_prefix/share:/usr/local/share:/usr/share
  [ "$sway_prefix" != /usr ] || data_dirs=/usr/local/share:/usr/share
  setpriv --reuid="$sway_user" --regid="$sway_user" --clear-groups \
    env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$swaydir/home" \
    XDG_CONFIG_HOME="$swaydir/config" XDG_DATA_HOME="$swaydir/data" XDG_CACHE_HOME="$swaydir/cache" \
    XDG_RUNTIME_DIR="$swaydir/runtime" XDG_DATA_DIRS="$data_dirs" XDG_CURRENT_DESKTOP=sway \
    XDG_SESSION_TYPE=wayland OMBRIX_SHOTS_BINARIES="$binaries" OMBRIX_SHOTS_PREFIX="$sway_prefix" \
    dbus-run-session --config-file="$swaydir/session.conf" -- bash "$0" --inside-sway "$swaydir" \
    2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)

  out=${OMBRIX_SHOTS_OUT:-$root/docs}
  mkdir -p "$out"
  cp "$workdir"/shots/*.png "$swaydir"/shots/*.png "$out/"
  say "saved: $(cd "$workdir/shots" && ls | tr '\n' ' ')$(cd "$swaydir/shots" && ls | tr '\n' ' ')into $out"
  exit 0
fi

if [ "$inside" -eq 2 ]; then
  # shellcheck source=scripts/lib/sway-shots.sh
  . "$root/scripts/lib/sway-shots.sh"
  exit 0
fi

# ----------------------------------------------------------------------------
# Inside the session.
# ----------------------------------------------------------------------------
binaries=$OMBRIX_SHOTS_BINARIES
logs=$workdir/logs
shots=$workdir/shots
# shellcheck source=scripts/lib/session.sh
. "$root/scripts/lib/session.sh"

# Saves the screen's rectangle WxH+X+Y as a PNG with a one-pixel grey border.
shoot() { # name geometry
  import -window root -crop "$2" +repage "$shots/$1.tmp.png"
  convert "$shots/$1.tmp.png" -bordercolor '#9a9a9a' -border 1 -strip "$shots/$1.png"
  rm -f "$shots/$1.tmp.png"
  say "took $1.png ($2)"
}
# Saves a window with the frame xfwm4 draws around it (its title bar shows the title).
shoot_framed() { # name window-id
  local x y w h fl fr ft fb extents
  eval "$(xwininfo -id "$2" | sed -n 's/^ *Absolute upper-left X: *\(-*[0-9]*\)/x=\1/p; s/^ *Absolute upper-left Y: *\(-*[0-9]*\)/y=\1/p; s/^ *Width: *\([0-9]*\)/w=\1/p; s/^ *Height: *\([0-9]*\)/h=\1/p')"
  extents=$(xprop -id "$2" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
  IFS=, read -r fl fr ft fb <<<"${extents:-0,0,0,0}"
  shoot "$1" "$((w + fl + fr))x$((h + ft + fb))+$((x - fl))+$((y - ft))"
}
# The geometry (WxH+X+Y) of the first visible window that xdotool finds with
# these search options, frame excluded.
window_geometry() { # search options...
  local id
  id=$(xdotool search --onlyvisible "$@" 2>/dev/null | head -1)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  printf '%sx%s+%s+%s\n' "$WIDTH" "$HEIGHT" "$X" "$Y"
}

# The keyring, the window manager, the panel and the notification server.
start_keyring ombrix-shots "$logs/keyring.log"

mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_CONFIG_HOME/dunst"
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
    <property name="plugin-3" type="string" value="clock">
      <property name="mode" type="uint" value="2"/>
      <property name="digital-layout" type="uint" value="3"/>
      <property name="digital-time-format" type="string" value="%H:%M"/>
    </property>
  </property>
</channel>
EOF
cat >"$XDG_CONFIG_HOME/dunst/dunstrc" <<EOF
[global]
    origin = top-right
    offset = 12x40
    width = 340
    frame_width = 1
    frame_color = "#5a5a5a"
    background = "#2f2f33"
    foreground = "#f2f2f2"
    font = DejaVu Sans 10
    format = "<b>%s</b>\\n%b"
    min_icon_size = 32
    max_icon_size = 48
    show_indicators = no
    icon_position = left
    padding = 10
    horizontal_padding = 10
EOF

display -window root -size 1024x640 'xc:#4b5a70' 2>/dev/null || true
xfwm4 --compositor=off >"$logs/xfwm4.log" 2>&1 &
pids+=($!)
dunst >"$logs/dunst.log" 2>&1 &
dunst_pid=$!
pids+=($dunst_pid)
wait_for_name org.freedesktop.Notifications 20

# The local test service and the applet, connecting through the stand-in browser.
"$binaries/testservice/ombrix-test-service" --info-file "$workdir/service.info" >"$logs/service.log" 2>&1 &
pids+=($!)
wait_for "$workdir/service.info" '^control_port=' 20 "the test service's start"
port=$(sed -n 's/^port=//p' "$workdir/service.info")
ca_file=$(sed -n 's/^ca_file=//p' "$workdir/service.info")
control_port=$(sed -n 's/^control_port=//p' "$workdir/service.info")
control() { # command [json]
  python3 - "http://127.0.0.1:$control_port/control/$1" "${2:-{\}}" <<'PY'
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as answer:
    sys.stdout.write(answer.read().decode())
PY
}

browser=$root/tools/browser-stand-in
env PATH="$browser:$PATH" BROWSER="$browser/xdg-open" OMBRIX_BROWSER_LOG="$logs/browser.log" \
  OMBRIX_TEST_SERVICE_CONTROL="http://127.0.0.1:$control_port" OMBRIX_BROWSER_APPROVAL_DELAY=0 \
  OMBRIX_CONNECT_TO="127.0.0.1:$port" OMBRIX_CA_FILE="$ca_file" QT_QPA_PLATFORM=xcb \
  "$OMBRIX_SHOTS_PREFIX/bin/ombrix-notifications" --connect >"$logs/applet.log" 2>&1 &
applet_pid=$!
pids+=($applet_pid)
wait_for "$logs/applet.log" 'status: Live notifications connected' 60 "live delivery after pairing"
say "paired; live notifications connected"

# No tray yet (as on stock GNOME, or at login before the panel): after a few
# seconds the status window opens on its own.
wait_for "$logs/applet.log" 'showing the status window' 20 "the status window without a tray"
sleep 1
window_id=$(xdotool search --all --onlyvisible --pid "$applet_pid" --name '^Ombrix Notifications$' | tail -1)
[ -n "$window_id" ] || fail "the status window did not appear"
shoot_framed status-window "$window_id"
xdotool windowactivate --sync "$window_id" key Escape 2>/dev/null || xdotool key Escape
sleep 0.5

# The panel comes late, as it may at login: the icon appears in its tray.
xfce4-panel >"$logs/panel.log" 2>&1 &
pids+=($!)
wait_for_name org.kde.StatusNotifierWatcher 30
wait_for "$logs/applet.log" 'a tray host appeared' 20 "the icon once the panel came"
sleep 1.5

# The tray: the right end of the panel.
panel=$(window_geometry --class xfce4-panel) || fail "no panel window"
panel_height=${panel#*x}; panel_height=${panel_height%%+*}
shoot tray "150x${panel_height}+874+0"

# A message.
control message '{"title":"Ada Lovelace","body":"Lunch at noon?","sender":"Ada Lovelace","groupKey":"lunch"}' >/dev/null
deadline=$((SECONDS + 20))
until notification=$(window_geometry --class Dunst); do
  [ $SECONDS -lt $deadline ] || fail "dunst showed no notification"
  sleep 0.2
done
sleep 0.5
notification=$(window_geometry --class Dunst)
shoot notification "$notification"
[ "$(icon_pixels "$shots/notification.png")" -gt 100 ] || fail "dunst shows the notification without the icon"
dunstctl close-all 2>/dev/null || true

# The menu, opened by a left click on the tray icon: the icon is the violet
# square in the tray's part of the panel.
icon_x=$(icon_middle "$shots/tray.png" "140x${panel_height}+1+1")
[ -n "$icon_x" ] || fail "the applet's icon is not in the tray"
xdotool mousemove $((874 + icon_x)) $((panel_height / 2)) click 1
sleep 1
menu=$(window_geometry --pid "$applet_pid") || fail "the menu did not open"
menu_w=${menu%%x*}; rest=${menu#*x}; menu_h=${rest%%+*}; rest=${rest#*+}; menu_x=${rest%%+*}; menu_y=${rest#*+}
# The menu with the panel above it.
left=$((menu_x - 20)); [ $left -ge 0 ] || left=0
width=$((menu_w + 40)); [ $((left + width)) -le 1024 ] || width=$((1024 - left))
shoot menu "${width}x$((menu_y + menu_h + 12))+${left}+0"

# "Show Test Notification" with no notification server running: the dialog.
kill "$dunst_pid"
wait "$dunst_pid" 2>/dev/null || true
until ! has_name org.freedesktop.Notifications; do sleep 0.1; done
xdotool key Down Down Down Return
wait_for "$logs/applet.log" 'message: No desktop notification service' 20 "the message about the missing service"
sleep 1
dialog_id=$(xdotool search --all --onlyvisible --pid "$applet_pid" --name '^Ombrix Notifications$' | tail -1)
[ -n "$dialog_id" ] || fail "the message box did not appear"
shoot_framed dialog "$dialog_id"
# The README's clean-up command for a receiver item removes it.
app_id=$(sed -n 's/^OMBRIX_APP_ID:STRING=//p' "$binaries/CMakeCache.txt")
count() { secret-tool search --all server "$app_id" user OmbrixNotificationReceiver 2>/dev/null | grep -c '^\[/' || true; }
[ "$(count)" -eq 1 ] || fail "the receiver item is not in the keyring"
secret-tool clear server "$app_id" user OmbrixNotificationReceiver
[ "$(count)" -eq 0 ] || fail "secret-tool clear left the receiver item in the keyring"
say "secret-tool clear server $app_id user OmbrixNotificationReceiver removed the receiver item"
say "done"
