#!/usr/bin/env bash
# Checks the includes of src/ against docs/source-map.md, then runs every test of the
# asan build, then the tests labelled `concurrency` under the tsan build (which must be
# built already: `make test` does both). TEST_JOBS overrides the number of tests run at
# once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
python3 scripts/check-includes.py
real_wm='^(openbox|xfwm4|fluxbox)\.'
ctest --preset asan -j "$jobs" -E "$real_wm"
# The rows under real window managers check the program against their timing, which a
# loaded machine stretches beyond the program's waits now and then: a failed row runs
# once more, and fails the command only if it fails again.
echo "Under the real window managers:"
ctest --preset asan -j "$jobs" -R "$real_wm" --repeat until-pass:2
echo "Concurrency tests under ThreadSanitizer:"
ctest --preset tsan -j "$jobs"
