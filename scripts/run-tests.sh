#!/usr/bin/env bash
# Runs every test of the asan build with all cores.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
ctest --preset asan -j "$jobs"
