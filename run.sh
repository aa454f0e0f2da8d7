#!/usr/bin/env bash
# Installs what is missing, builds the Release program into build/, and runs it with the arguments.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/scripts/install-deps.sh" >&2
log="$here/build/build.log"
mkdir -p "$here/build"
if ! { cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$here/build" --target kestrin-cli -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
exec "$here/build/kestrin-cli" "$@"
