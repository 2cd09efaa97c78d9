# The Wayland half of scripts/screenshots.sh, sourced by it inside the private
# D-Bus session of an unprivileged user: sway (headless) with waybar's tray and
# mako, the applet on Qt's Wayland platform. Takes sway-tray.png,
# sway-status-window.png (a left click on the item) and sway-notification.png
# into $workdir/shots, and clicks the notification through a virtual pointer:
# its conversation opens, with mako's activation token.
#
# Expects: root, workdir, say, fail; OMBRIX_SHOTS_BINARIES and OMBRIX_SHOTS_PREFIX.

binaries=$OMBRIX_SHOTS_BINARIES
logs=$workdir/logs
shots=$workdir/shots
width=1280
height=800
bar_height=30
# shellcheck source=scripts/lib/session.sh
. "$root/scripts/lib/session.sh"

mkdir -p "$XDG_CONFIG_HOME"/{sway,waybar,mako}
cat >"$XDG_CONFIG_HOME/sway/config" <<EOF
output HEADLESS-1 resolution ${width}x${height} bg #4b5a70 solid_color
default_border pixel 1
bar {
    swaybar_command waybar
}
EOF
cat >"$XDG_CONFIG_HOME/waybar/config" <<EOF
{
    "layer": "top",
    "position": "top",
    "height": $bar_height,
    "modules-left": ["sway/workspaces"],
    "modules-right": ["tray", "clock"],
    "tray": { "icon-size": 18, "spacing": 10 },
    "clock": { "format": "{:%H:%M}", "tooltip": false }
}
EOF
# A plain dark bar, as most people's is (waybar's own style puts the tray on bright blue).
cat >"$XDG_CONFIG_HOME/waybar/style.css" <<'EOF'
* { font-family: "DejaVu Sans", sans-serif; font-size: 13px; border: none; border-radius: 0; min-height: 0; }
window#waybar { background-color: #2b2f36; color: #e8e8e8; }
#workspaces button { padding: 0 8px; color: #e8e8e8; background: transparent; }
#workspaces button.focused { background-color: #3d434d; }
#tray, #clock { padding: 0 10px; }
EOF
cat >"$XDG_CONFIG_HOME/mako/config" <<EOF
default-timeout=0
font=DejaVu Sans 10
width=340
max-icon-size=48
EOF

# sway, headless: no display, no input devices, software rendering.
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$XDG_CONFIG_HOME/sway/config" >"$logs/sway.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 20))
until socket=$(cd "$XDG_RUNTIME_DIR" && ls wayland-[0-9]* 2>/dev/null | grep -v '\.lock$' | head -1) && [ -n "$socket" ]; do
  [ $SECONDS -lt $deadline ] || fail "sway did not start (see its log)"
  sleep 0.2
done
export WAYLAND_DISPLAY=$socket
# swaymsg finds sway through its socket (sway tells only its own children).
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -1)
export SWAYSOCK
wait_for_name org.kde.StatusNotifierWatcher 30
start_keyring ombrix-shots "$logs/keyring.log"
mako >"$logs/mako.log" 2>&1 &
pids+=($!)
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
  OMBRIX_CONNECT_TO="127.0.0.1:$port" OMBRIX_CA_FILE="$ca_file" QT_QPA_PLATFORM=wayland \
  "$OMBRIX_SHOTS_PREFIX/bin/ombrix-notifications" --connect >"$logs/applet.log" 2>&1 &
applet_pid=$!
pids+=($applet_pid)
wait_for "$logs/applet.log" 'status: Live notifications connected' 60 "live delivery after pairing"
say "sway: paired; live notifications connected"
sleep 1.5

# Saves the rectangle X Y W H of the screen with a one-pixel grey border.
grab() { # name x y w h
  grim -g "$2,$3 $4x$5" "$shots/$1.tmp.png"
  convert "$shots/$1.tmp.png" -bordercolor '#9a9a9a' -border 1 -strip "$shots/$1.png"
  rm -f "$shots/$1.tmp.png"
  say "took $1.png (${4}x$5+$2+$3)"
}

# The tray: the right end of the bar, where waybar draws the items.
grim "$workdir/screen.png"
[ "$(icon_pixels "$workdir/screen.png" "300x$bar_height+$((width - 300))+0")" -gt 20 ] ||
  fail "the applet's item is not in waybar's tray"
grab sway-tray $((width - 220)) 0 220 "$bar_height"

# A left click on the item: Wayland gives no place for a menu at the pointer, so
# the status window opens (floating, as sway places a window of a fixed size).
pointer=$root/tools/wayland-pointer/wayland-pointer.py
icon_x=$(icon_middle "$workdir/screen.png" "300x$bar_height+$((width - 300))+0")
[ -n "$icon_x" ] || fail "the applet's item is not in waybar's tray"
printf 'move %d %d\nsleep 0.3\nclick left\nsleep 0.5\n' $((width - 300 + icon_x)) $((bar_height / 2)) |
  python3 "$pointer" "$width" "$height" >"$logs/pointer.log" 2>&1 || fail "the virtual pointer failed"
wait_for "$logs/applet.log" 'showing the status window' 20 "the status window after a left click"
sleep 1
rect=$(swaymsg -t get_tree | python3 -c '
import json, sys
def walk(node):
    if node.get("app_id") == "ombrix-notifications" or (node.get("name") == "Ombrix Notifications" and node.get("pid")):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from walk(child)
for node in walk(json.load(sys.stdin)):
    r, d = node["rect"], node.get("deco_rect", {"height": 0})
    print(r["x"], r["y"] - d["height"], r["width"], r["height"] + d["height"], node["type"])
    break
')
read -r wx wy ww wh wtype <<<"$rect"
[ -n "${wx:-}" ] || fail "sway shows no status window"
[ "$wtype" = floating_con ] || fail "the status window is tiled, not floating"
grab sway-status-window $((wx - 12)) $((wy - 12)) $((ww + 24)) $((wh + 24))
swaymsg '[pid='"$applet_pid"'] kill' >/dev/null 2>&1 || true
sleep 0.5

# A message, as mako shows it: the notification is the part of the screen's
# top-right corner below the bar that is not the background.
control message '{"title":"Ada Lovelace","body":"Lunch at noon?","sender":"Ada Lovelace","groupKey":"lunch"}' >/dev/null
deadline=$((SECONDS + 20))
until makoctl list 2>/dev/null | grep -q 'Lunch at noon'; do
  [ $SECONDS -lt $deadline ] || fail "mako showed no notification"
  sleep 0.2
done
sleep 0.5
grim "$workdir/screen.png"
area_x=$((width - 480))
area_y=$bar_height
found=$(convert "$workdir/screen.png" -crop "480x240+$area_x+$area_y" +repage -bordercolor '#4b5a70' -border 1 \
  -fuzz 2% -trim -format '%w %h %X %Y' info:)
read -r nw nh nx ny <<<"${found//+/}"
[ "$nw" -gt 100 ] && [ "$nh" -gt 30 ] || fail "the notification was not found on the screen ($found)"
# Trim's offsets count the one-pixel border added above.
nx=$((area_x + nx - 1))
ny=$((area_y + ny - 1))
# An even margin of background around it, within the screen and below the bar.
margin=12
[ $((ny - bar_height)) -ge "$margin" ] || margin=$((ny - bar_height))
[ $((width - nx - nw)) -ge "$margin" ] || margin=$((width - nx - nw))
grab sway-notification $((nx - margin)) $((ny - margin)) $((nw + 2 * margin)) $((nh + 2 * margin))
if grep -q 'Failed to load icon' "$logs/mako.log"; then fail "mako could not load the notification's icon"; fi
[ "$(icon_pixels "$shots/sway-notification.png")" -gt 100 ] || fail "mako shows the notification without the icon"

# A click on the notification (a pointer of its own: the headless seat has none)
# opens its conversation, with the activation token mako asks the compositor for.
printf 'move %d %d\nsleep 0.3\nclick left\nsleep 0.5\n' $((nx + nw / 2)) $((ny + nh / 2)) |
  python3 "$pointer" "$width" "$height" >"$logs/pointer.log" 2>&1 || fail "the virtual pointer failed"
wait_for "$logs/browser.log" 'opened https://ombrix\.test/conversations/' 20 "the conversation page after the click"
if grep -q 'with an activation token' "$logs/browser.log"; then
  say "sway: the click opened the conversation, with mako's activation token"
else
  say "sway: the click opened the conversation (mako gave no activation token)"
fi

# The session ends: SIGTERM, before the compositor goes (Qt ends a program whose
# compositor is gone at once, without its own quit).
kill -TERM "$applet_pid"
( sleep 2; kill -KILL "$applet_pid" 2>/dev/null ) &
watchdog=$!
code=0
wait "$applet_pid" || code=$?
kill "$watchdog" 2>/dev/null || true
[ "$code" -ne 137 ] || fail "the applet did not end within 2 s of SIGTERM on Wayland"
[ "$code" -eq 0 ] || fail "the applet ended by SIGTERM with status $code on Wayland"
say "sway: done (the applet quit on SIGTERM with status 0)"
