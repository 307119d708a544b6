#!/usr/bin/env bash
# Builds the SDK in both configurations and runs every test, then runs the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer, and runs each fuzz target
# briefly. Usage: scripts/test.sh [preset...]   (default: debug release asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug release asan tsan fuzz)

for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  if [ "${preset}" = fuzz ]; then
    scripts/fuzz-smoke.sh build/fuzz 20
  else
    ctest --preset "${preset}" -j "${jobs}"
  fi
done
