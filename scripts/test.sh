#!/usr/bin/env bash
# Builds the SDK in both configurations and runs every test, then runs the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer, runs each fuzz target briefly, and
# cross-builds the Windows DLLs, whose tests run under Wine.
# Usage: scripts/test.sh [preset...]   (default: debug release asan tsan fuzz win-debug win-release)
# SUBM_WIN_RELEASE_TESTS=0 builds win-release without running its tests (for a short CI run).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug release asan tsan fuzz win-debug win-release)

# The Windows presets run their tests under Wine in a prefix of their own, made once for this run in a
# temporary folder, with one Wine server kept up for the whole run and stopped at the end.
wine_dir=
wine_ready=0
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
stop_wine() {
  if [ -n "${wine_dir}" ]; then
    WINEPREFIX="${wine_dir}/prefix" "${wineserver}" -k >/dev/null 2>&1 || true
    rm -rf "${wine_dir}"
  fi
}
trap stop_wine EXIT
start_wine() {
  [ "${wine_ready}" = 1 ] && return
  wine_dir=$(mktemp -d "${TMPDIR:-/tmp}/subm-wine.XXXXXX")
  export WINEPREFIX="${wine_dir}/prefix" WINEDEBUG=-all
  "${wine}" wineboot -i >/dev/null 2>&1
  # No debugger for crashing programs: the crash tests end their children on purpose.
  "${wine}" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
    >/dev/null 2>&1 || true
  "${wineserver}" -p </dev/null >/dev/null 2>&1 &
  wine_ready=1
}

for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  case "${preset}" in
    fuzz)
      scripts/fuzz-smoke.sh build/fuzz 20
      ;;
    win-*)
      if [ "${preset}" = win-release ] && [ "${SUBM_WIN_RELEASE_TESTS:-1}" = 0 ]; then
        echo "win-release built; its tests are not run (SUBM_WIN_RELEASE_TESTS=0)"
        continue
      fi
      start_wine
      # Wine now and then fails to start a program at all (no output, no test run); a case that fails
      # is run once more, so such a start does not fail the run while a real failure still does.
      ctest --preset "${preset}" -j "${jobs}" --repeat until-pass:2
      ;;
    *)
      ctest --preset "${preset}" -j "${jobs}"
      ;;
  esac
done
