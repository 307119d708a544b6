#!/usr/bin/env bash
# The SDK's main job in one command: builds the simulated device and the example host (release preset),
# serves a simulated Ql468 on loopback, runs the example host against it (find, connect, tuners, audio,
# stop, close) and prints a short summary. It fails when the example fails, which includes audio that
# stopped or came in well below the device's block rate. The simulator is stopped on every exit path.
# Installs missing build tools first (apt). Usage: scripts/demo.sh [example options...]   (environment: DEMO_PORT, DEMO_RTP_PORT, DEMO_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

port=${DEMO_PORT:-15001}
rtp_port=${DEMO_RTP_PORT:-0}  # 0: the library chooses free receive ports
seconds=${DEMO_SECONDS:-5}
jobs=$(nproc 2>/dev/null || echo 2)
bin=build/release

bash scripts/install-deps.sh

echo "=== building ql468-sim and ql468-example (release preset) ==="
cmake --preset release >/dev/null
cmake --build --preset release --target ql468-sim ql468-example -j "${jobs}"

sim_log=$(mktemp)
sim_pid=
stop_sim() {
  if [ -n "${sim_pid}" ]; then
    kill -TERM "${sim_pid}" 2>/dev/null || true
    wait "${sim_pid}" 2>/dev/null || true
    sim_pid=
  fi
}
trap 'stop_sim; rm -f "${sim_log}"' EXIT
trap 'exit 130' INT TERM

echo "=== starting the simulated Ql468 on 127.0.0.1:${port} ==="
# --seconds bounds its life even if this script is killed before its trap runs.
"${bin}/tools/ql468-sim" --ip 127.0.0.1 --port "${port}" --seconds $((seconds + 120)) >"${sim_log}" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q "ready" "${sim_log}" && break
  kill -0 "${sim_pid}" 2>/dev/null || break
  sleep 0.1
done
cat "${sim_log}"
if ! grep -q "ready" "${sim_log}"; then
  echo "demo: the simulator did not start (is port ${port} free? set DEMO_PORT to use another)"
  exit 1
fi

echo "=== running ql468-example against it ==="
set +e
"${bin}/examples/ql468-example" --host-ip 127.0.0.1 --broadcast-ip 127.255.255.255 --broadcast-port "${port}" \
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
  echo "demo: FAILED: ql468-example exited with ${rc}"
fi
exit "${rc}"
