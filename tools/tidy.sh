#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources of the
# daemon, lanpoke, the web console, the MQTT bridge and velna_codes, using the compile
# commands of a build directory (default: build). Exit status 1 when there is any finding.
#
#   bash tools/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
if [ ! -f "$dir/compile_commands.json" ]; then
    echo "tidy: $dir/compile_commands.json is missing; configure the build first" >&2
    exit 2
fi
jobs=$(nproc 2>/dev/null || echo 2)

# The sources the build compiles, from the compile commands (generated files
# such as the console's embedded pages are left out).
mapfile -t files < <(python3 - "$dir/compile_commands.json" "$PWD" <<'PY'
import json, os, re, sys
root = sys.argv[2]
rooms = re.compile(r"^(core|daemon|device|codes|protocol|cloud|netaction|web|mqtt|cli)/[^/]+\.cpp$")
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rooms.match(rel) and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
if [ ${#files[@]} -eq 0 ]; then
    echo "tidy: no sources found in $dir/compile_commands.json" >&2
    exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Each file's report on its own; a failure of clang-tidy itself (a file that
# does not compile) counts as a finding too.
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -n 4 -P "$jobs" clang-tidy -p "$dir" --quiet >"$out" 2>/dev/null || status=$?
if grep -Eq '(warning|error):' "$out" || [ "$status" -ne 0 ]; then
    cat "$out"
    echo "tidy: findings above (clang-tidy status $status)" >&2
    exit 1
fi
echo "tidy: ${#files[@]} sources, no findings"
