# Shell helpers for scripts that run programs inside a private desktop session.
# Source it after defining `fail MESSAGE` (prints and exits). Programs started
# in the background and added to `pids` are ended when the script exits.

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits until a file has a line matching an extended regular expression.
wait_for() { # file pattern seconds what
  local deadline=$((SECONDS + $3))
  until grep -Eq -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "$4 did not happen within $3 s"
    sleep 0.2
  done
}

# Whether someone owns a name on the session bus.
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

wait_for_name() { # name seconds
  local deadline=$((SECONDS + $2))
  until has_name "$1"; do
    [ $SECONDS -lt $deadline ] || fail "nothing took $1 on the session bus within $2 s"
    sleep 0.2
  done
}

# Starts a secret store of the session's own, unlocked with a throw-away password.
start_keyring() { # password log
  printf '%s' "$1" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$2" 2>&1 &
  pids+=($!)
  wait_for_name org.freedesktop.secrets 20
}

# The violet of the applet's icon, over the pixels of a PNG (or of its rectangle
# WxH+X+Y): `count` prints how many have it (a picture shows the icon when there
# are more than a handful), `middle` the x in the middle of them (empty when none).
violet_pixels() { # count|middle png [geometry]
  local crop=()
  [ -z "${3:-}" ] || crop=(-crop "$3" +repage)
  convert "$2" "${crop[@]}" txt:- | python3 -c '
import re, sys
xs = []
for line in sys.stdin:
    m = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
    if m:
        x, y, r, g, b = map(int, m.groups())
        if b > 150 and r < 150 and g < 120 and b - g > 80:
            xs.append(x)
if sys.argv[1] == "count":
    print(len(xs))
else:
    print((min(xs) + max(xs)) // 2 if xs else "")
' "$1"
}
icon_pixels() { violet_pixels count "$@"; } # png [geometry]
icon_middle() { violet_pixels middle "$@"; } # png [geometry]
