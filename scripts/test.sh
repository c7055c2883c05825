#!/usr/bin/env bash
# Installs what is missing, builds, then runs every C++ and Python test (the Python tests also
# install the repaired wheel that scripts/wheel.sh builds).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/build.sh
export PATH="$ROOT/.venv/bin:$PATH"
export ZV_BUILD_DIR="${ZV_BUILD_DIR:-$ROOT/build/py}"
ctest --test-dir "$ZV_BUILD_DIR" --output-on-failure -j"$(nproc)"
# A short run of every fuzz target (ASan + UBSan, clang); the long runs are made before a release.
bash scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-5}"
bash scripts/wheel.sh
python -m pytest -q -p no:cacheprovider tests/py
