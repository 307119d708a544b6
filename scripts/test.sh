#!/usr/bin/env bash
# Builds the SDK in both configurations and runs every test, then runs the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer, runs each fuzz target briefly, and
# cross-builds the Windows DLLs, whose tests run under Wine.
# Usage: scripts/test.sh [preset...]   (default: debug release asan tsan fuzz win-debug win-release)
# SUBM_WIN_RELEASE_TESTS=0 builds only the release DLLs and the two Windows programs of win-release and
# runs no test there (for a short CI run; win-debug runs every test under Wine).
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
  # The server is made persistent before the prefix is made, so that the one server that made it, with
  # the services it started, serves every test program: a server started later finds the first still
  # running and quits, and the first then ends behind the setup, leaving the tests a cold start.
  mkdir -p "${WINEPREFIX}"
  "${wineserver}" -p </dev/null >/dev/null 2>&1 &
  "${wine}" wineboot -i >/dev/null 2>&1
  # No debugger for crashing programs: the crash tests end their children on purpose.
  "${wine}" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
    >/dev/null 2>&1 || true
  wine_ready=1
}

# The failed cases of the last CTest run in build/<preset> whose program Wine did not start: the test
# ran through the emulator and printed nothing of a GoogleTest program (not even the line of its main).
# A case whose program started and then failed is never listed here.
unstarted_cases() {
  local dir="build/$1/Testing/Temporary"
  [ -f "${dir}/LastTestsFailed.log" ] && [ -f "${dir}/LastTest.log" ] || return 0
  awk -v failed="${dir}/LastTestsFailed.log" '
    BEGIN { while ((getline line < failed) > 0) { sub(/^[0-9]+:/, "", line); want[line] = 1 } }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); emulated = 0; started = 0; next }
    /^Command: / { emulated = ($0 ~ /wine/); next }
    /^Running main\(\) from|^\[==========\]|^\[ RUN      \]|^Note: Google Test filter/ { started = 1; next }
    /^<end of output>/ { if (name in want && emulated && !started) print name; name = ""; next }
  ' "${dir}/LastTest.log"
}

# Runs a Windows preset's tests under Wine. Wine now and then fails to start a program at all; the
# cases whose program never started, and only those, run once more. A case that ran and failed fails
# the run at once, so a test that fails now and then for a reason of its own is never hidden.
run_windows_tests() {
  local preset=$1 out="build/$1/ctest-output.txt"
  ctest --preset "${preset}" -j "${jobs}" 2>&1 | tee "${out}" && return 0
  # The test cases of a program are listed by running it under Wine before any case runs; when Wine
  # did not end that run, CTest stops before running a single case, and the whole run starts again.
  if grep -q "Error running test executable" "${out}" && ! grep -q "tests failed out of" "${out}"; then
    echo "${preset}: Wine did not finish listing the test cases of a program; no case ran; running them once more"
    ctest --preset "${preset}" -j "${jobs}" 2>&1 | tee "${out}" && return 0
  fi
  # No summary: CTest stopped before its cases ran (the logs read below would be an older run's).
  grep -q "tests failed out of" "${out}" || return 1
  local failed unstarted
  failed=$(sed 's/^[0-9]*://' "build/${preset}/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | sort -u)
  unstarted=$(unstarted_cases "${preset}" | sort -u)
  if [ -z "${failed}" ] || [ "${failed}" != "${unstarted}" ]; then
    echo "${preset}: test cases failed (see above); Wine did not start $(printf '%s' "${unstarted}" | grep -c .) of them"
    return 1
  fi
  echo "${preset}: Wine did not start the program of $(printf '%s\n' "${unstarted}" | wc -l) test case(s); running them once more:"
  printf '  %s\n' ${unstarted}
  local regex
  regex=$(printf '%s\n' "${unstarted}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
  ctest --preset "${preset}" -j "${jobs}" -R "^(${regex})\$"
}

for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  if [ "${preset}" = win-release ] && [ "${SUBM_WIN_RELEASE_TESTS:-1}" = 0 ]; then
    cmake --build --preset "${preset}" -j "${jobs}" \
      --target sdk-kestrune-468 sdk-kestrune-468d ql468-sim ql468-example
    echo "win-release: the DLLs, ql468-sim.exe and ql468-example.exe built; no tests (SUBM_WIN_RELEASE_TESTS=0)"
    continue
  fi
  cmake --build --preset "${preset}" -j "${jobs}"
  case "${preset}" in
    fuzz)
      scripts/fuzz-smoke.sh build/fuzz 20
      ;;
    win-*)
      start_wine
      run_windows_tests "${preset}"
      ;;
    *)
      ctest --preset "${preset}" -j "${jobs}"
      ;;
  esac
done
