#!/usr/bin/env bash
# Developer build without installing: builds the named CMake targets (default: all)
# into build/dev-<name>; built modules land in build/dev-<name>/stage beside a copy
# of the Python package files, so that tree is importable:
#   tools/devbuild.sh <name> [target ...]
#   PYTHONPATH=build/dev-<name>/stage python -m pytest tests/test_x.py
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: tools/devbuild.sh <name> [target ...]}
shift
bdir=build/dev-$name
cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$bdir" ${1:+--target "$@"}
mkdir -p "$bdir/stage"
cp -r python/. "$bdir/stage"/
echo "staged in $bdir/stage"
