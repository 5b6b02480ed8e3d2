#!/bin/bash
# Fails when a C++ file of the tree is not formatted by the repository's
# .clang-format. Run with --fix to format them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' \
    'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' | while read -r f; do [[ -f $f ]] && echo "$f"; done)
if [[ ${1:-} == --fix ]]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/zv-format.$$; then
    grep -E '^[^ ]+:[0-9]+:[0-9]+: ' /tmp/zv-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
    rm -f /tmp/zv-format.$$
    echo "run scripts/format-check.sh --fix"
    exit 1
fi
rm -f /tmp/zv-format.$$
