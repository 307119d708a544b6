#!/usr/bin/env bash
# The SDK's main job in one command: builds the simulated device, the example host and both libraries
# (release preset), serves a simulated Ql468 on loopback, runs the example host against it (find,
# connect, tuners, audio, stop, close) and prints a short summary. It fails when the example fails,
# which includes audio that stopped or came in well below the device's block rate, and when the
# simulator could not take its port (another program holds it: set DEMO_PORT). The simulator is
# stopped on every exit path.
# With --windows it builds the Windows programs instead (win-release preset) and runs both the simulator
# and the example host under Wine, in a Wine prefix of its own in a temporary folder whose server it
# stops at the end.
# Installs missing build tools first (apt).
# Usage: scripts/demo.sh [--windows] [example options...]   (environment: DEMO_PORT, DEMO_RTP_PORT, DEMO_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi

port=${DEMO_PORT:-15001}
rtp_port=${DEMO_RTP_PORT:-0}  # 0: the library chooses free receive ports
seconds=${DEMO_SECONDS:-5}
jobs=$(nproc 2>/dev/null || echo 2)
preset=release
exe=
run=()  # how a program of the preset is started: directly, or under Wine
if [ "${windows}" = 1 ]; then
  preset=win-release
  exe=.exe
  run=(/usr/lib/wine/wine64)
fi
bin=build/${preset}

bash scripts/install-deps.sh

echo "=== building both libraries, ql468-sim and ql468-example (${preset} preset) ==="
cmake --preset "${preset}" >/dev/null
# Both libraries, so that the build folder can be installed afterwards (cmake --install build/<preset>).
cmake --build --preset "${preset}" --target sdk-kestrune-468 sdk-kestrune-468d ql468-sim ql468-example -j "${jobs}"

sim_log=$(mktemp)
sim_pid=
wine_dir=
stop_sim() {
  if [ -n "${sim_pid}" ]; then
    if [ "${windows}" = 1 ]; then
      # Wine passes an interrupt on as a console Ctrl+C event, which the simulator answers by stopping
      # cleanly; a terminate signal would end it without its closing counts.
      kill -INT "${sim_pid}" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "${sim_pid}" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "${sim_pid}" 2>/dev/null || true
    else
      kill -TERM "${sim_pid}" 2>/dev/null || true
    fi
    wait "${sim_pid}" 2>/dev/null || true
    sim_pid=
  fi
}
stop_wine() {
  if [ -n "${wine_dir}" ]; then
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    rm -rf "${wine_dir}"
    wine_dir=
  fi
}
trap 'stop_sim; stop_wine; rm -f "${sim_log}"' EXIT
trap 'exit 130' INT TERM

if [ "${windows}" = 1 ]; then
  echo "=== preparing a Wine prefix ==="
  wine_dir=$(mktemp -d "${TMPDIR:-/tmp}/demo-wine.XXXXXX")
  export WINEPREFIX="${wine_dir}/prefix" WINEDEBUG=-all
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  # One server for both programs, kept up until stop_wine.
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
fi

echo "=== starting the simulated Ql468 (ql468-sim${exe}) on 127.0.0.1:${port} ==="
# --seconds bounds its life even if this script is killed before its trap runs.
"${run[@]}" "${bin}/tools/ql468-sim${exe}" --ip 127.0.0.1 --port "${port}" --seconds $((seconds + 120)) >"${sim_log}" 2>&1 &
sim_pid=$!
# The simulator's own start line, whole (a Windows program ends its lines with CR LF). Any other text
# that mentions "ready" (an error such as "Address already in use") is no start: a simulator that could
# not bind its port exits, and another program on that port must not be taken for the device.
started() {
  grep -qxE 'ql468-sim: ready; stopping after [0-9]+ s or on Ctrl\+C'$'\r''?' "${sim_log}"
}
for _ in $(seq 1 300); do
  started && break
  kill -0 "${sim_pid}" 2>/dev/null || break
  sleep 0.1
done
cat "${sim_log}"
if ! started || ! kill -0 "${sim_pid}" 2>/dev/null; then
  echo "demo: FAILED: the simulator did not start on 127.0.0.1:${port}; if another program holds that port," \
    "set DEMO_PORT to a free one (for example DEMO_PORT=15101)"
  exit 1
fi

echo "=== running ql468-example${exe} against it ==="
set +e
"${run[@]}" "${bin}/examples/ql468-example${exe}" --host-ip 127.0.0.1 --broadcast-ip 127.255.255.255 --broadcast-port "${port}" \
  --rtp-port "${rtp_port}" --seconds "${seconds}" "$@"
rc=$?
set -e

echo "=== stopping the simulator ==="
lines_before=$(wc -l <"${sim_log}")
stop_sim
tail -n +"$((lines_before + 1))" "${sim_log}"

echo "=== summary ==="
if [ "${rc}" -eq 0 ]; then
  echo "demo: OK: the example host found the simulated Ql468, read and set its tuners, received ${seconds} s of audio at the device's block rate and closed cleanly"
else
  echo "demo: FAILED: ql468-example${exe} exited with ${rc}"
fi
exit "${rc}"
