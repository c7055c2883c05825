#!/usr/bin/env bash
# Installs every system and Python package the build and the tests need. Safe to run again.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config python3-venv
  libsodium-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libsqlite3-dev zlib1g-dev
  libgtest-dev libgmock-dev
  clang-19 libclang-rt-19-dev
  age openssl ca-certificates
  chromium chromium-driver
)
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# Python packages at exact releases: requirements-dev.txt, and the certifi release whose trust roots
# the build embeds, pinned in pyproject.toml.
CERTIFI_PIN="$(grep -o 'certifi==[^"]*' "$ROOT/pyproject.toml")"
VENV="$ROOT/.venv"

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Everything Python lives in the project's own virtual environment.
[ -x "$VENV/bin/python" ] || python3 -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt" "$CERTIFI_PIN"
