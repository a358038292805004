#!/usr/bin/env bash
# Runs test cases of a Windows test program once more at 144 DPI: in a copy of the test run's Wine
# prefix with the user's LogPixels set to 144 and a Wine server of its own (Wine reads the setting
# when its server starts), on the run's display. DORVEX_EXPECT_DPI tells the cases which DPI they
# must see, so that a setting that did not apply fails rather than passing at 96. Stops only the
# copy's server and removes the copy, also on failure.
#   high_dpi.sh COPY_FOLDER PROGRAM.exe GTEST_FILTER
set -euo pipefail
copy=$1 program=$2 filter=$3
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || { echo "high_dpi.sh: no Wine prefix to copy" >&2; exit 1; }

cleanup() {
  [ -d "$copy" ] && WINEPREFIX="$copy" wineserver -k 2>/dev/null || true
  rm -rf "$copy"
}
trap cleanup EXIT
rm -rf "$copy"
cp -a "$WINEPREFIX" "$copy"
export WINEPREFIX="$copy"
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
wineserver -k 2>/dev/null || true
wineserver -w
# A persistent server primed by a first process, as scripts/test-windows starts the run's own.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
DORVEX_EXPECT_DPI=144 "$here/../../../../scripts/wine-run" "$program" --gtest_filter="$filter"
