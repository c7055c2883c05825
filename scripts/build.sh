#!/usr/bin/env bash
# Builds and installs the package (module, zv, zv-server, zv-mcp) into .venv, incrementally.
# The same CMake tree also holds the C++ tests, test tools and benchmarks.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${ZV_BUILD_DIR:-$ROOT/build/py}"
export PATH="$ROOT/.venv/bin:$PATH"
# ZV_WERROR=ON makes every warning an error (CI builds so).
extra=()
[ "${ZV_WERROR:-OFF}" = "ON" ] && extra+=(-C cmake.define.ZV_WERROR=ON)
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir="$BUILD_DIR" -C cmake.define.ZV_BUILD_TESTS=ON "${extra[@]}" "$@" .
