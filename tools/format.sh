#!/usr/bin/env bash
# The C++ of the whole tree in the one style of .clang-format:
#   bash tools/format.sh            formats every file in place
#   bash tools/format.sh --check    lists the files that are not formatted; non-zero if any
# Files are those git tracks (and new ones it does not ignore) ending in .h, .hpp, .cpp or .cc,
# so build folders and the Wine prefix are never touched.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format: clang-format is missing (tools/setup.sh)" >&2; exit 2; }

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard \
  -- '*.h' '*.hpp' '*.cpp' '*.cc')

if [ $check = 0 ]; then
  [ ${#files[@]} -eq 0 ] || clang-format -i --style=file "${files[@]}"
  exit 0
fi
unformatted=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    echo "$file"
    unformatted=$((unformatted + 1))
  fi
done
if [ $unformatted -gt 0 ]; then
  echo "format: $unformatted of ${#files[@]} files are not formatted (bash tools/format.sh formats them)" >&2
  exit 1
fi
echo "format: all ${#files[@]} files formatted"
