#!/usr/bin/env bash
# Fails when a tracked C++ file is not in the style of .clang-format, naming
# every such file.
set -uo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${#bad[@]}" -gt 0 ]; then
  printf 'not in clang-format style (run clang-format -i on them):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: all files in style"
