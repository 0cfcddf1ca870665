#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. VV_JOBS limits the compile
# jobs and the tests run at once (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "${VV_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"${VV_JOBS:-$(nproc)}"
