#!/usr/bin/env bash
# Every C++ file of the tree as the checked-in .clang-format writes it, with Debian 12's
# clang-format (14): another version formats some constructs differently. A failure names
# each file that differs; `clang-format -i FILE` mends it.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "clang-format is not installed (the installer adds it: bash scripts/install-deps.sh)" >&2
  exit 1
fi

count=$(find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f | wc -l)
# The formatter names each place that differs as "FILE:LINE:COL: error: ..."
differ=$(find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print0 |
  xargs -0 -n 16 -P "$(nproc)" "$formatter" --dry-run -Werror 2>&1 >/dev/null |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u || true)

if [ -n "$differ" ]; then
  echo "These files differ from the format ($formatter -i FILE mends each):" >&2
  echo "$differ" | sed 's/^/  /' >&2
  exit 1
fi
echo "format: $count files as .clang-format writes them"
