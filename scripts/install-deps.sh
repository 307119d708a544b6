#!/usr/bin/env bash
# Installs, with apt, whatever the build, the tests and the demo need and a fresh Debian machine lacks.
# Does nothing when everything is there. Needs root (or sudo) only when something is missing.
set -euo pipefail

# googletest brings the GoogleTest sources (/usr/src/googletest) that the Windows cross build compiles;
# g++-mingw-w64-x86-64-posix and wine64 build the Windows DLLs and run their tests.
need=()
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest libbenchmark-dev \
  g++-mingw-w64-x86-64-posix wine64; do
  dpkg -s "${pkg}" >/dev/null 2>&1 || need+=("${pkg}")
done
[ ${#need[@]} -gt 0 ] || exit 0

echo "installing: ${need[*]}"
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
${sudo} apt-get update -qq
${sudo} apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
