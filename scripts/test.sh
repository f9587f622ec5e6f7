#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The tests mostly wait (the tool measures once a second): three at a time.
ctest --test-dir build --output-on-failure -j 3
