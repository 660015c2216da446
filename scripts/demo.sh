#!/usr/bin/env bash
# Builds UVO and runs examples/demo.lua through uvo-host, the host stand-in.
#   scripts/demo.sh [ARG...]             the Linux build (build/normal)
#   scripts/demo.sh --windows [ARG...]   the Windows build (build/windows): uvo-host.exe
#                                        under Wine, its shell commands through the
#                                        test launcher (tests/support/launcher.py)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ "${1:-}" = --windows ]; then
  shift
  deps=$(scripts/windows-deps.sh)
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DUVO_WINDOWS_DEPS="$deps" >/dev/null
  cmake --build build/windows -j "$(nproc)" --target uvo-host UVO
  state=build/windows/demo-launcher
  /usr/bin/python3 tests/support/launcher.py start "$state" >/dev/null
  trap '/usr/bin/python3 tests/support/launcher.py stop "$state"' EXIT
  UVO_LAUNCHER_FILE="$PWD/$state/launcher" build/windows/bin/uvo-host examples/demo.lua "$@"
  exit
fi
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target uvo-host UVO
build/normal/bin/uvo-host examples/demo.lua "$@"
