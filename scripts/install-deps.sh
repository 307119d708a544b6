#!/usr/bin/env bash
# Installs, with apt, whatever the build, the tests and the demo need and a fresh Debian machine lacks.
# Does nothing when everything is there. Needs root (or sudo) only when something is missing.
set -euo pipefail

missing() {
  local pkg
  for pkg in "$@"; do
    dpkg -s "${pkg}" >/dev/null 2>&1 || echo "${pkg}"
  done
}

# googletest brings the GoogleTest sources (/usr/src/googletest) that the Windows cross build compiles.
mapfile -t need < <(missing cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest \
  libbenchmark-dev)
# The Windows DLLs: the mingw-w64 cross compilers and Wine to run their tests, without recommendations.
mapfile -t need_win < <(missing g++-mingw-w64-x86-64-posix wine64)
[ ${#need[@]} -gt 0 ] || [ ${#need_win[@]} -gt 0 ] || exit 0

echo "installing: ${need[*]} ${need_win[*]}"
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
${sudo} apt-get update -qq
[ ${#need[@]} -eq 0 ] || ${sudo} apt-get install -y -qq "${need[@]}" >/dev/null
[ ${#need_win[@]} -eq 0 ] || ${sudo} apt-get install -y -qq --no-install-recommends "${need_win[@]}" >/dev/null
