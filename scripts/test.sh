#!/usr/bin/env bash
# Installs what is missing, checks the formatting and that every source compiles alone, builds,
# and runs the whole test suite. Prints the time at each phase's start, for the run's log.
# VV_JOBS limits the compile jobs and the tests run at once (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phase() { echo "test.sh: $1 at $(date -u +%H:%M:%S), $((SECONDS / 60)) min $((SECONDS % 60)) s in"; }
trap 'phase "end (exit $?)"' EXIT
phase install
"$root/scripts/install-deps.sh"
# Formatting first: it takes seconds, the build minutes.
phase format
"$root/scripts/check-format.sh"
# Every source compiles on its own, not only inside its unity batch (the check leaves each
# batch's first file to the build, which compiles it exactly as it stands alone).
phase check-sources
"$root/scripts/check-sources.sh"
phase build
"$root/scripts/build.sh"
cd "${VV_BUILD_DIR:-$root/build}"
# A test that fails is run once more before the run counts as failed; its first failure stays
# in the output, so a test that fails now and then is still seen (and mended), but does not
# stop a whole run on a loaded machine.
phase tests
ctest --output-on-failure --repeat until-pass:2 -j"${VV_JOBS:-$(nproc)}"
