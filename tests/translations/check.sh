#!/usr/bin/env bash
# Every text marked for translation in src/ has a finished entry in each
# translation, and no translation keeps an entry for a text that is gone: lupdate
# reads the sources into a copy of each .ts, and any new, unfinished or vanished
# entry fails the check, named.
#
#   bash tests/translations/check.sh LUPDATE            checks
#   bash tests/translations/check.sh LUPDATE --update   brings the .ts files up to date (then translate the new entries)
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
lupdate=${1:?usage: check.sh LUPDATE [--update]}

update() { # TS_FILE
  "$lupdate" -silent -locations none -no-obsolete -source-language en "$root_dir/src" -ts "$1"
}

if [ "${2:-}" = "--update" ]; then
  for ts in "$root_dir"/translations/*.ts; do update "$ts"; done
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-translations.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
for ts in "$root_dir"/translations/*.ts; do
  copy="$work/$(basename "$ts")"
  cp "$ts" "$copy"
  # Kept obsolete here, so that a text gone from the sources shows as vanished.
  "$lupdate" -silent -locations none -source-language en "$root_dir/src" -ts "$copy"
  python3 - "$copy" "$(basename "$ts")" <<'PY' || failed=1
import sys, xml.etree.ElementTree as ET
path, name = sys.argv[1:]
problems = []
for message in ET.parse(path).getroot().iter("message"):
    source = message.findtext("source")
    translation = message.find("translation")
    kind = translation.get("type") if translation is not None else "unfinished"
    if kind == "unfinished" or not (translation.text or "").strip():
        problems.append("no translation for %r" % source)
    elif kind in ("vanished", "obsolete"):
        problems.append("a translation for %r, which the sources no longer have" % source)
for problem in problems:
    print("%s: %s" % (name, problem), file=sys.stderr)
sys.exit(1 if problems else 0)
PY
done
[ "$failed" -eq 0 ] || {
  echo "translations check: FAILED (bash tests/translations/check.sh $lupdate --update, then translate)" >&2
  exit 1
}
echo "translations check: every marked text has a finished translation in $(ls "$root_dir"/translations/*.ts | wc -l) language(s)"
