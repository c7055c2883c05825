#!/usr/bin/env bash
# Builds the abi3 wheel in a CMake tree of its own (build/wheel, apart from the development tree in
# build/py) and repairs it with auditwheel: the shared libraries outside the manylinux policy
# (libsodium, libcurl and what it links, SQLite, ...) are copied into the wheel and the module
# and programs are pointed at those copies. zv-server and zv-mcp move into the package with a
# small launcher left in their place, since an RPATH from the scripts directory cannot reach the
# package. The wheel lands in build/wheel/dist.
#   scripts/wheel.sh              (after scripts/setup.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OUT="${ZV_WHEEL_DIR:-$ROOT/build/wheel}"
export PATH="$ROOT/.venv/bin:$PATH"
# ZV_WERROR=ON makes every warning an error (CI builds so).
extra=()
[ "${ZV_WERROR:-OFF}" = "ON" ] && extra+=(-C cmake.define.ZV_WERROR=ON)

rm -rf "$OUT/built" "$OUT/dist"
python -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
  -C build-dir="$OUT/cmake" "${extra[@]}" -w "$OUT/built" .
# The most widely installable tag the binaries allow on this machine (auditwheel's "auto").
auditwheel repair -w "$OUT/dist" "$OUT"/built/*.whl
ls "$OUT"/dist/*.whl
