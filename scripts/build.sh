#!/usr/bin/env bash
# Configures and builds into ./build (or $VV_BUILD_DIR). Used by test.sh and run.sh.
# VV_JOBS limits the parallel compile jobs (default: every processor); an explicit -jN given
# as an argument still wins, as ninja takes the last one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VV_BUILD_DIR:-$root/build}

# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -- -j"${VV_JOBS:-$(nproc)}" "$@"
