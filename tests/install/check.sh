#!/usr/bin/env bash
# What an install puts in place passes the desktop's own checkers: both desktop
# entries (desktop-file-validate), the AppStream metainfo (appstreamcli), the
# manual page (man --warnings); the translations are in place; the icon theme's
# index.theme is not among the files; the metainfo
# launches the installed desktop entry and provides the installed program; and
# the version is one everywhere
# (CMakeLists.txt, debian/changelog, the metainfo's newest release).
#
#   bash tests/install/check.sh BUILD_DIR     installs BUILD_DIR into a temporary DESTDIR and checks that
#   bash tests/install/check.sh --root ROOT   checks a tree already installed under ROOT (an unpacked package)
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/../.." && pwd)

fail() { printf 'install check: FAILED: %s\n' "$*" >&2; exit 1; }
case "${1:-}" in
  --root) [ $# -eq 2 ] || fail "usage: check.sh --root ROOT"; stage=$(cd "$2" && pwd) ;;
  ""|-*) fail "usage: check.sh BUILD_DIR | --root ROOT" ;;
  *)
    [ $# -eq 1 ] || fail "usage: check.sh BUILD_DIR"
    stage=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-install.XXXXXX")
    trap 'rm -rf "$stage"' EXIT
    DESTDIR=$stage cmake --install "$1" >/dev/null
    ;;
esac

# One version: the project's, the package's and the newest release software centres show.
version=$(sed -nE 's/^project\(OmbrixNotifications VERSION ([^ )]+).*/\1/p' "$root_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
package_version=$(dpkg-parsechangelog -l "$root_dir/debian/changelog" -S Version)
[ "$package_version" = "$version" ] ||
  fail "debian/changelog is at $package_version, CMakeLists.txt at $version: add a changelog entry (dch -v $version)"

mapfile -t entries < <(find "$stage" \( -path '*/share/applications/*.desktop' -o -path '*/xdg/autostart/*.desktop' \) -type f | sort)
mapfile -t metainfo < <(find "$stage" -path '*/share/metainfo/*.metainfo.xml' -type f)
mapfile -t manuals < <(find "$stage" -path '*/man1/ombrix-notifications.1*' -type f)
[ ${#entries[@]} -eq 2 ] || fail "expected a desktop entry and an autostart entry, found: ${entries[*]:-none}"
[ ${#metainfo[@]} -eq 1 ] || fail "expected one metainfo file, found: ${metainfo[*]:-none}"
[ ${#manuals[@]} -eq 1 ] || fail "expected the manual page ombrix-notifications(1), found: ${manuals[*]:-none}"
# The translations, where the program looks for them beside its prefix.
mapfile -t translations < <(find "$stage" -path '*/share/ombrix-notifications/translations/ombrix-notifications_*.qm' -type f)
[ ${#translations[@]} -ge 1 ] || fail "no translation in share/ombrix-notifications/translations"
# The icon theme's index belongs to the theme's own package, never to ours.
[ -z "$(find "$stage" -path '*/icons/hicolor/index.theme')" ] || fail "the install brings hicolor/index.theme"

for entry in "${entries[@]}"; do
  echo "desktop-file-validate ${entry#"$stage"}"
  desktop-file-validate "$entry" || fail "desktop-file-validate: ${entry#"$stage"}"
done

echo "appstreamcli validate --no-net ${metainfo[0]#"$stage"}"
appstreamcli validate --no-net "${metainfo[0]}" || fail "appstreamcli: ${metainfo[0]#"$stage"}"
python3 - "${metainfo[0]}" "$stage" "$version" <<'PY' || fail "the metainfo does not match what is installed"
import os, sys, xml.etree.ElementTree as ET
path, stage, version = sys.argv[1:]
component = ET.parse(path).getroot()
share = os.path.dirname(os.path.dirname(path))
app_id = component.findtext("id")
assert os.path.basename(path) == app_id + ".metainfo.xml", "the file is not named by its id"
launchable = component.findtext("launchable[@type='desktop-id']")
assert launchable == app_id + ".desktop", "it launches %r, not the application's desktop entry" % launchable
assert os.path.isfile(os.path.join(share, "applications", launchable)), "%s is not installed" % launchable
binary = component.findtext("provides/binary")
assert os.path.isfile(os.path.join(os.path.dirname(share), "bin", binary)), "the program %s is not installed" % binary
newest = component.find("releases/release")
assert newest is not None and newest.get("version") == version, \
    "the newest release is %r, the project is at %s" % (newest.get("version") if newest is not None else None, version)
PY

echo "man --warnings ${manuals[0]#"$stage"}"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "${manuals[0]}" 2>&1 >/dev/null)
[ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "the manual page has warnings"; }
! zgrep -q '@[A-Z_]*@' "${manuals[0]}" "${metainfo[0]}" "${entries[@]}" 2>/dev/null ||
  fail "a file still holds an unreplaced @NAME@"
echo "install check: the desktop entries, the metainfo and the manual page pass (version $version)"
