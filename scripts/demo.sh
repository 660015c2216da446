#!/usr/bin/env bash
# Builds UVO and runs examples/demo.lua through uvo-host, the host stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target uvo-host UVO
build/normal/bin/uvo-host examples/demo.lua "$@"
