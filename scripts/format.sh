#!/usr/bin/env bash
# Formats the C and C++ sources of the product, the tests, the simulators and the
# benchmarks with clang-format, in the style of the repository's .clang-format:
#
#   bash scripts/format.sh           formats every source in place
#   bash scripts/format.sh --check   changes nothing; names each source that is not so
#                                    formatted and fails when there is one (CI runs it so)
#
# The sources are the files git tracks or would add (untracked and not ignored), so a new
# file is checked before its first commit; build directories are ignored.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: bash scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac
bash "$top/scripts/install-deps.sh"
cd "$top"

patterns=()
for dir in common api updater recovery log tests tools bench; do
  for extension in c cpp h hpp; do patterns+=("$dir/*.$extension"); done
done
sources=()
while IFS= read -r -d '' file; do
  # A tracked file deleted in the work tree is no source any more.
  [ -f "$file" ] && sources+=("$file")
done < <(git ls-files -z --cached --others --exclude-standard -- "${patterns[@]}" | sort -zu)

if [ "$check" = 0 ]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -r -n 16 -P "$(nproc)" clang-format -i --style=file
  exit
fi
unformatted=$(printf '%s\0' "${sources[@]}" |
  xargs -0 -r -n 1 -P "$(nproc)" sh -c 'clang-format --style=file "$1" | cmp -s - "$1" || echo "$1"' format | sort)
if [ -n "$unformatted" ]; then
  echo "not formatted as .clang-format says ($(clang-format --version)); bash scripts/format.sh formats them:" >&2
  sed 's/^/  /' <<<"$unformatted" >&2
  exit 1
fi
echo "${#sources[@]} sources formatted as .clang-format says" >&2
