#!/usr/bin/env bash
# Checks first that no source of src/ decides by an error's text (below; takes a second). Then
# compiles the sources of src/ on their own, syntax only (-fsyntax-only), with the flags their
# target builds them with. The unity build compiles up to eight files as one, where a file may
# use what an earlier file of its batch included or declared (a missing include, a helper the
# file never declares); here such a file must stand alone. The first file of each batch, and a
# file the build compiles outside any batch, sees nothing before it: the build compiles it
# exactly as it stands alone, so it is left to the build and the check takes only the files a
# batch could hide (about a fifth fewer compiles; test.sh runs the build after the check).
# Configures ./build-sources (or $VV_SOURCES_DIR) with the build's batch size (the one cached
# in ./build or $VV_BUILD_DIR, else the default) for the batches and their compile commands.
# VV_JOBS limits the files checked at once (default: every processor). Exits 1 when a file
# fails, after printing the compiler's messages for each failing one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${VV_SOURCES_DIR:-$root/build-sources}

# No caller decides by an error's text: a reworded text would silently change what it does.
# Callers branch on the error's code; texts are for people. This catches the plain forms: an
# error's text()/error()/what() compared with a literal, a text constant or another text, or
# searched.
if grep -rnE --include='*.cpp' --include='*.hpp' \
  -e '\.(text|error|what)\(\)\s*(==|!=)\s*("|k[A-Z]|[a-z_]+::k[A-Z]|std::string|[A-Za-z0-9_:.()>*-]*\.(text|what)\(\))' \
  -e '(==|!=)\s*[A-Za-z0-9_:.()>*-]*\.(text|what)\(\)' \
  -e '("|\bk[A-Z][A-Za-z0-9_]*)\s*(==|!=)\s*[A-Za-z0-9_:.()>*-]*\.(text|error|what)\(\)($|[^.])' \
  -e '\.(text|error|what)\(\)\.(find|rfind|starts_with|ends_with|contains|compare)\(' \
  "$root/src"; then
  echo "check-sources: the lines above decide by an error's text; branch on its code" >&2
  exit 1
fi

# The batches follow the build's: the same size gives the same batches.
batch=$(sed -n 's/^VV_UNITY_BATCH:STRING=//p' "${VV_BUILD_DIR:-$root/build}/CMakeCache.txt" \
  2>/dev/null || true)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVV_UNITY_BATCH="${batch:-8}" \
  -DVV_BUILD_TESTS=OFF -DVV_BUILD_BENCHMARKS=OFF >/dev/null

# One line per source of src/ that follows another in its batch: its folder, then its batch's
# compile command for that source alone, with the object output taken out and "-c" turned into
# "-fsyntax-only" (no compiler cache: there is no object).
commands=$(python3 - "$dir/compile_commands.json" "$root/src/" <<'PY'
import json, os, re, shlex, sys
entries, src = json.load(open(sys.argv[1])), sys.argv[2]
lines = []
for e in entries:
    batch = e["file"]
    if not re.search(r"/unity/[^/]+/batch_[0-9]+\.cpp$", batch):
        continue  # compiled alone by the build
    folder = os.path.dirname(batch)
    sources = [os.path.normpath(os.path.join(folder, m))
               for m in re.findall(r'^#include "(.*)"$', open(batch).read(), re.M)]
    args = shlex.split(e["command"])
    if args and args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c":
            out.append("-fsyntax-only")
        elif a == "-Wno-subobject-linkage":
            pass  # set for batches only
        elif a != batch:
            out.append(a)
    for s in sources[1:]:
        if s.startswith(src):
            lines.append(shlex.quote(e["directory"]) + " " + shlex.join(out + [s]))
print("\n".join(sorted(lines, key=lambda l: shlex.split(l)[-1])))
PY
)
count=$(printf '%s\n' "$commands" | grep -c . || true)
if [ "$count" -eq 0 ]; then
  echo "check-sources: no unity batches; the build compiles every file of src/ alone"
  exit 0
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export logs
# Each line: cd to the folder, run the command, keep its messages only when it fails.
printf '%s\n' "$commands" | xargs -d '\n' -P "${VV_JOBS:-$(nproc)}" -I{} bash -c '
  line=$1
  eval "set -- $line"
  cd "$1" && shift
  file=${@: -1}
  log=$logs/$(printf %s "$file" | tr / _).log
  "$@" >"$log" 2>&1 && rm -f "$log"
  exit 0
' _ {}
failed=$(find "$logs" -name '*.log' | sort)
if [ -n "$failed" ]; then
  for f in $failed; do cat "$f"; done
  echo "check-sources: $(printf '%s\n' "$failed" | grep -c .) of $count files do not compile alone" >&2
  exit 1
fi
echo "check-sources: all $count files of src/ that follow another in a unity batch compile alone"
