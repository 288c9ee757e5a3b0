#!/usr/bin/env bash
# Runs every benchmark program of the bench build; each prints its own ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/bench/bench/*; do
  if [ -f "$b" ] && [ -x "$b" ]; then "$b"; fi
done
