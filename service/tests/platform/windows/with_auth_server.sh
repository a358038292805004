#!/usr/bin/env bash
# Runs a Windows test program under Wine beside the account-service stand-in: starts the server
# in a temporary folder, hands the program its ports and record folder (as a Wine path), and
# stops the server by closing its standard input. Usage: with_auth_server.sh PYTHON SERVER EXE
set -euo pipefail
python=$1 server=$2 exe=$3
dir=$(mktemp -d)
exec 3> >("$python" "$server" "$dir")
trap 'exec 3>&-; rm -rf "$dir"' EXIT
for _ in $(seq 200); do [ -s "$dir/ports" ] && break; sleep 0.05; done
[ -s "$dir/ports" ] || { echo "with_auth_server: the server did not start" >&2; exit 1; }
export AUTH_TEST_PORTS="$(cat "$dir/ports")" AUTH_TEST_DIR="Z:${dir//\//\\}"
# Through the Windows build's emulator, which tries once more a start that Wine ends at once.
"$(dirname "$0")/../../../../scripts/wine-run" "$exe"
