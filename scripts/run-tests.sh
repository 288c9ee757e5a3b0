#!/usr/bin/env bash
# Checks the includes of src/ against docs/source-map.md, then runs every test of the
# asan build, then the tests labelled `concurrency` under the tsan build (which must be
# built already: `make test` does both). TEST_JOBS overrides the number of tests run at
# once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
python3 scripts/check-includes.py
ctest --preset asan -j "$jobs"
echo "Concurrency tests under ThreadSanitizer:"
ctest --preset tsan -j "$jobs"
