#!/usr/bin/env bash
# Installs what is missing, builds the program and the tests, and runs every test under ctest.
# KESTRIN_SANITIZE=ON builds into build-sanitize/ with the address and undefined-behaviour sanitizers;
# KESTRIN_WERROR=ON treats warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/scripts/install-deps.sh"
build="$here/build"
flags=(-DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=ON "-DKESTRIN_WERROR=${KESTRIN_WERROR:-OFF}")
if [[ ${KESTRIN_SANITIZE:-OFF} == ON ]]; then
  build="$here/build-sanitize"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TESTS=ON -DKESTRIN_SANITIZE=ON "-DKESTRIN_WERROR=${KESTRIN_WERROR:-OFF}")
fi
cmake -S "$here" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
