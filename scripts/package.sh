#!/usr/bin/env bash
# Builds the Debian package of the applet the Debian way (debhelper, through
# dpkg-buildpackage, in a copy of the source tree) and, with --check, proves it
# the way a person would use it.
#
#   OMBRIX_HOST=ombrix.example.com bash scripts/package.sh
#       build/package/ombrix-notifications_<version>_<arch>.deb for that service
#   bash scripts/package.sh --check
#       builds the package for the test host ombrix.test; runs lintian (no error
#       or warning may remain) and, on the unpacked package, the desktop-entry,
#       AppStream and manual-page checks; installs it with apt-get; runs the
#       end-to-end test against /usr/bin/ombrix-notifications as installed; purges
#       it and the packages its install brought in (those apt named as new, not
#       what another program installed meanwhile); and checks that no file of it
#       is left.
#
# Installs what it needs through scripts/setup.sh --package (with sudo when not
# root). --check installs and removes a package system-wide: it refuses to run
# when ombrix-notifications is already installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
  *) echo "package: unknown option $1 (see --help)" >&2; exit 2 ;;
esac

say() { printf 'package: %s\n' "$*"; }
fail() { printf 'package: FAILED: %s\n' "$*" >&2; exit 1; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
started=$SECONDS

if [ "$check" -eq 1 ]; then
  # The end-to-end test plays against the local test service, which serves ombrix.test.
  export OMBRIX_HOST=${OMBRIX_HOST:-ombrix.test}
  [ "$OMBRIX_HOST" = ombrix.test ] || fail "--check needs OMBRIX_HOST=ombrix.test (the test service's host)"
  if dpkg-query -W -f='${db:Status-Abbrev}' ombrix-notifications 2>/dev/null | grep -q '^ii'; then
    fail "ombrix-notifications is installed on this machine; --check installs and purges it, so remove it first"
  fi
fi

bash scripts/setup.sh --package

# ----------------------------------------------------------------------------
# The build, in a copy of the tree: debhelper writes into debian/ and the
# top folder, and dpkg-buildpackage puts the package beside the source folder.
# ----------------------------------------------------------------------------
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project_version=$(sed -nE 's/^project\(OmbrixNotifications VERSION ([^ )]+).*/\1/p' CMakeLists.txt)
[ "$version" = "$project_version" ] ||
  fail "debian/changelog is at $version, CMakeLists.txt at $project_version: add a changelog entry first"
out=$root/build/package
source_dir=$out/ombrix-notifications-$version
rm -rf "$out"
mkdir -p "$source_dir"
# The files git knows of (tracked or new, not ignored), as they are now.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
  tar -cf - --null -T - | tar -xf - -C "$source_dir"

# debhelper gives the build a home of its own: the compiler cache stays the shared one.
if command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir) CCACHE_SLOPPINESS=$(ccache -k sloppiness) CCACHE_MAXSIZE=$(ccache -k max_size)
  export CCACHE_DIR CCACHE_SLOPPINESS CCACHE_MAXSIZE
fi
say "building ombrix-notifications $version for ${OMBRIX_HOST:-(no host set)} in ${out#"$root"/} ..."
build_started=$SECONDS
(cd "$source_dir" && dpkg-buildpackage -us -uc -b -J"$(nproc)") >"$out/build.log" 2>&1 ||
  { tail -n 30 "$out/build.log" >&2; fail "dpkg-buildpackage failed (the whole log: ${out#"$root"/}/build.log)"; }
build_seconds=$((SECONDS - build_started))
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/ombrix-notifications_${version}_${arch}.deb
[ -f "$deb" ] || fail "dpkg-buildpackage made no ${deb#"$root"/}"
say "built ${deb#"$root"/} in ${build_seconds} s"
[ "$check" -eq 1 ] || exit 0

# ----------------------------------------------------------------------------
# The ecosystem's own checkers.
# ----------------------------------------------------------------------------
say "lintian (errors and warnings fail; info and pedantic tags are shown)"
lintian --info --display-info --pedantic --fail-on error,warning "$out"/ombrix-notifications_"${version}"_"${arch}".changes ||
  fail "lintian"
unpacked=$out/unpacked
dpkg-deb -x "$deb" "$unpacked"
bash tests/install/check.sh --root "$unpacked" || fail "the installed files do not pass their checkers"
say "the package installs:"
dpkg-deb -c "$deb" | awk '{ print "  " $1, $NF }'

# ----------------------------------------------------------------------------
# Install, use, purge, as a person would.
# ----------------------------------------------------------------------------
# The local test service and the stand-in notification server, built as the demo builds them.
tools=$root/build/demo
cmake -S . -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE=OFF -DOMBRIX_HOST=ombrix.test >/dev/null
cmake --build "$tools" --parallel "$(nproc)" --target ombrix-test-service fake-notification-server >/dev/null

state=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-package.XXXXXX")
# The packages an apt-get install log names as new, one a line: the words of the
# indented lines under "The following NEW packages will be installed:" (a
# version in brackets after a name, as apt -V shows it, is left out).
new_packages() {
  [ -f "$1" ] || return 0
  awk '/^The following NEW packages/ { listed = 1; next }
       listed && /^  / { for (i = 1; i <= NF; i++) if ($i !~ /^\(/ && $i !~ /\)$/) print $i; next }
       { listed = 0 }' "$1"
}
# Whether purging the packages named would remove only packages of this
# install (ombrix-notifications and what install.log names as new).
only_ours() {
  local removed
  removed=$(LC_ALL=C apt-get -s -q purge "$@" 2>/dev/null | awk '$1 == "Purg" || $1 == "Remv" { print $2 }') || return 1
  [ -z "$(comm -23 <(printf '%s\n' $removed | sed 's/:.*//' | grep . | sort -u) \
                    <({ echo ombrix-notifications; new_packages "$state/install.log"; } | sed 's/:.*//' | sort -u))" ]
}
# Every path under the folders a package installs to (caches and logs change on their own).
system_files() { find /usr /etc /opt /var/lib -xdev -path /var/lib/apt/lists -prune -o -print 2>/dev/null | sort; }
system_files >"$state/files.before"

purged=0
purge() {
  [ "$purged" -eq 0 ] || return 0
  purged=1
  say "apt-get purge ombrix-notifications (and what its install pulled in)"
  # Only what this install brought in: a package that another program installed
  # meanwhile (a shared machine) is not ours to purge.
  mapfile -t pulled < <(new_packages "$state/install.log" | grep -vxE 'ombrix-notifications(:[a-z0-9]+)?' || true)
  # apt also removes whatever depends on what it purges: one of ours that a
  # package installed meanwhile needs stays (what apt would remove with it is
  # asked first, together, and one by one only when that brings in others').
  if [ ${#pulled[@]} -gt 0 ] && ! only_ours ombrix-notifications "${pulled[@]}"; then
    local kept=() purgeable=() package
    for package in "${pulled[@]}"; do
      if only_ours ombrix-notifications "$package"; then purgeable+=("$package"); else kept+=("$package"); fi
    done
    say "  kept, as packages installed meanwhile need them: ${kept[*]}"
    pulled=("${purgeable[@]}")
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ombrix-notifications >"$state/purge.log" 2>&1 ||
    { cat "$state/purge.log" >&2; return 1; }
  if [ ${#pulled[@]} -gt 0 ]; then
    say "  also pulled in by the install, now purged: ${pulled[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${pulled[@]}" >>"$state/purge.log" 2>&1 ||
      { cat "$state/purge.log" >&2; return 1; }
  fi
}
trap 'purge || true; rm -rf "$state"' EXIT

say "apt-get install ./${deb#"$root"/}"
$sudo apt-get update -qq
# In the C locale: what it prints is read above (sudo may keep the person's own).
$sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$state/install.log" 2>&1 ||
  { cat "$state/install.log" >&2; fail "apt-get install"; }
# What apt installed: the package and whatever it pulled in.
awk '/^The following NEW packages/ { shown = 1; print; next } shown && /^  / { print; next } { shown = 0 }' \
  "$state/install.log" | sed 's/^/package:   /'
dpkg-query -L ombrix-notifications | grep -vx '/\.' | sort >"$state/package.files"

say "the end-to-end test against /usr/bin/ombrix-notifications"
bash tests/e2e/run.sh "$tools" --applet /usr/bin/ombrix-notifications || fail "the end-to-end test of the installed applet"

purge || fail "apt-get purge"
system_files >"$state/files.after"
# No file of the package is left, nor any folder it made.
left=()
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF -- "$path" "$state/files.before" || left+=("$path")
  fi
done <"$state/package.files"
[ ${#left[@]} -eq 0 ] || fail "left behind by the purge: ${left[*]}"
# Nor anything else new under the system folders that no installed package owns
# (another program may install packages meanwhile on a shared machine).
new=()
while read -r path; do
  dpkg-query -S "$path" >/dev/null 2>&1 || new+=("$path")
done < <(comm -13 "$state/files.before" "$state/files.after")
[ ${#new[@]} -eq 0 ] || fail "new files after the install and purge: ${new[*]}"
say "purged: none of the package's $(grep -c . "$state/package.files") paths is left, and no other new file"
say "done in $((SECONDS - started)) s (package build ${build_seconds} s)"
