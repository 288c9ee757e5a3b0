#!/usr/bin/env bash
# Every source file of src/ through Debian 12's clang-tidy (14) with the checks of the
# checked-in .clang-tidy, all of them errors, as the asan build compiles it (its
# compile_commands.json; the preset is configured when it is not yet). A failure prints
# each finding as "FILE:LINE:COL: error: ... [check]". JOBS overrides the number of
# files checked at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (the installer adds it: bash scripts/install-deps.sh)" >&2
  exit 1
fi

database=build/asan/compile_commands.json
[ -e "$database" ] || cmake --preset asan >/dev/null

# The files of src/ the build compiles, from the database (generated sources are left
# out: they live under build/).
mapfile -t files < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/src/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root):
        print(path)
' "$database" | sort -u)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${JOBS:-$(nproc)}" "$tidy" -p build/asan --quiet >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E ': (error|warning): ' "$log" | sort -u >&2 || cat "$log" >&2
  echo "clang-tidy found the above in src/ (see .clang-tidy for the checks)." >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files of src/ pass the checks of .clang-tidy"
