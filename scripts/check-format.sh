#!/usr/bin/env bash
# Fails when a tracked C++ source drifts from .clang-format; prints each drifting place.
# `scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=(--dry-run -Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z -- '*.cpp' '*.hpp' '*.h' |
  xargs -0 -r -n 40 -P "$(nproc)" clang-format --style=file "${mode[@]}"
