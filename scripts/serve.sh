#!/usr/bin/env bash
# Sets up and builds everything, then starts a local zv-server with its data on disk.
#   ZV_SERVER_DATA    where the database lives (default ~/.local/share/zemlar-vault/server)
#   ZV_SERVER_LISTEN  the address to listen on (default 127.0.0.1:8787)
# Any arguments are passed on to zv-server (see .venv/bin/zv-server --help).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/build.sh
DATA="${ZV_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/zemlar-vault/server}"
LISTEN="${ZV_SERVER_LISTEN:-127.0.0.1:8787}"
mkdir -p "$DATA"
echo "zv-server: data in $DATA"
echo "use it from another shell:  $ROOT/.venv/bin/zv init --server http://$LISTEN PROJECT"
exec "$ROOT/.venv/bin/zv-server" --listen "$LISTEN" --data "$DATA" "$@"
