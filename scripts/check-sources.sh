#!/usr/bin/env bash
# Checks first that no source of src/ decides by an error's text (below; takes a second). Then
# compiles every source file of src/ on its own, syntax only (-fsyntax-only), with the flags its
# target builds it with. The unity build compiles eight files as one, where a missing include
# or a name two files of a batch both declare stays hidden; here each file must stand alone.
# Configures ./build-sources (or $VV_SOURCES_DIR) without batches for its compile commands.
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

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVV_UNITY_BATCH=1 \
  -DVV_BUILD_TESTS=OFF -DVV_BUILD_BENCHMARKS=OFF >/dev/null

# One line per source of src/: its folder, then its compile command with the object output
# taken out and "-c" turned into "-fsyntax-only" (no compiler cache: there is no object).
commands=$(python3 - "$dir/compile_commands.json" "$root/src/" <<'PY'
import json, shlex, sys
entries, src = json.load(open(sys.argv[1])), sys.argv[2]
for e in sorted(entries, key=lambda e: e["file"]):
    if not e["file"].startswith(src):
        continue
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
        else:
            out.append(a)
    print(shlex.quote(e["directory"]) + " " + shlex.join(out))
PY
)
count=$(printf '%s\n' "$commands" | grep -c .)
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
echo "check-sources: all $count files of src/ compile alone"
