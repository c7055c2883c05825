#!/usr/bin/env bash
# Builds the abi3 wheel the way pip builds one from a release: first the sdist, then the wheel from
# that sdist unpacked (build/wheel/src), with the CMake tree outside it (build/wheel/cmake), so a
# file the sdist leaves out or a build step that needs the build folder inside the sources fails
# here. auditwheel then repairs it: the shared libraries outside the manylinux policy (libsodium,
# libcurl and what it links, SQLite, toml++, ...) are copied into the wheel and the module and the
# programs (which live in the package) are pointed at those copies; wheel_licences.py adds the
# licence of each bundled part to the dist-info. The sdist lands in build/wheel/sdist, the wheel
# in build/wheel/dist.
#   scripts/wheel.sh              (after scripts/setup.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OUT="${ZV_WHEEL_DIR:-$ROOT/build/wheel}"
export PATH="$ROOT/.venv/bin:$PATH"
# ZV_WERROR=ON makes every warning an error (CI builds so).
extra=()
[ "${ZV_WERROR:-OFF}" = "ON" ] && extra+=(-C cmake.define.ZV_WERROR=ON)

# The unpacked sdist is new each time and its files carry the sdist's times, so no CMake tree is
# kept across runs (the compiler cache, where there is one, makes the rebuild cheap).
rm -rf "$OUT/sdist" "$OUT/src" "$OUT/cmake" "$OUT/built" "$OUT/dist"
python -m build -q --sdist --no-isolation --outdir "$OUT/sdist" .
mkdir -p "$OUT/src"
tar -xzf "$OUT"/sdist/*.tar.gz -C "$OUT/src"
python -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
  -C build-dir="$OUT/cmake" "${extra[@]}" -w "$OUT/built" "$OUT"/src/*/
# The most widely installable tag the binaries allow on this machine (auditwheel's "auto").
auditwheel repair -w "$OUT/dist" "$OUT"/built/*.whl
python scripts/wheel_licences.py "$OUT"/dist/*.whl
ls "$OUT"/dist/*.whl
