#!/usr/bin/env bash
# A catalogue is complete: msgfmt --check passes and counts no untranslated or fuzzy message,
# and every text the sources mark for translation (_() and N_()) is in it.
#   check_catalogue.sh LANG.po SOURCE_DIR WORK_DIR
set -euo pipefail
po=$1 source_dir=$2 work_dir=$3

stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1) || {
  echo "FAIL: msgfmt --check $po:"; echo "$stats"; exit 1; }
echo "$po: $stats"
if grep -Eq 'untranslated|fuzzy' <<<"$stats"; then
  echo "FAIL: $po has untranslated or fuzzy messages"; exit 1
fi

mkdir -p "$work_dir"
pot="$work_dir/vellbrook.pot"
(cd "$source_dir" && find server/src map-client/src -name '*.cpp' | sort) >"$work_dir/sources"
xgettext --directory="$source_dir" --files-from="$work_dir/sources" --language=C++ \
  --from-code=UTF-8 --keyword=_ --keyword=N_ --package-name=vellbrook -o "$pot"
if ! msgcmp "$po" "$pot"; then
  echo "FAIL: texts marked in the sources are missing from $po (msgcmp above)"; exit 1
fi
echo "ok: every marked text of the sources is translated in $po"
