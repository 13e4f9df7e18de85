#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says. With --check it
# changes nothing and fails, naming each file that is laid out otherwise.
# Needs clang-format 19 (Debian: clang-format-19); another version lays some
# constructs out differently.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac
format="$(command -v clang-format-19 || true)"
if [ -z "$format" ]; then
  echo "format.sh: clang-format-19 is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi
# The C++ files git knows or would add; outside a checkout, those below the
# source folders.
files=()
if git rev-parse --git-dir >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    find internal pkg bundle valueenv cmd testing bench \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null
  )
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "format.sh: no C++ files found below $root" >&2
  exit 1
fi
if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
  exit 0
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" --dry-run --Werror 2>"$log"; then
  exit 0
fi
bad="$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted' "$log" | cut -d: -f1 | sort -u || true)"
if [ -z "$bad" ]; then
  cat "$log" >&2
  echo "format.sh: clang-format failed" >&2
  exit 1
fi
echo "format.sh: not laid out as .clang-format says (scripts/format.sh fixes them):" >&2
while IFS= read -r f; do echo "  $f" >&2; done <<<"$bad"
exit 1
