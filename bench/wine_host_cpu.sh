#!/usr/bin/env bash
# The CPU that the Windows example host costs under Wine while it receives audio from the simulated
# device, for several builds side by side. Each round runs every build's host once, in turn (the order
# turns with the round), against one simulator that serves the whole series; the host is pinned to a core
# of its own, the simulator and the prefix's Wine server to others, the same for every build. For each
# run it prints the host's user + system CPU (from /usr/bin/time), the Wine server's CPU over the run
# (from /proc; it includes the simulator's share) and the audio blocks the host got; at the end, each
# build's sums and their ratio to the first build's.
# Usage: bench/wine_host_cpu.sh [-r rounds] [-s seconds] [--sim path/ql468-sim.exe] [--cpus host,sim,server]
#          [--host-args "..."] label=win-release-build-folder ...
# The build folders hold examples/ql468-example.exe (and its DLL) of a win-release build; the simulator
# is the first build's unless --sim names one.
set -euo pipefail

rounds=4
seconds=10
sim=
cpus=7,6,5
host_args=
while [ $# -gt 0 ]; do
  case "$1" in
  -r) rounds=$2; shift 2 ;;
  -s) seconds=$2; shift 2 ;;
  --sim) sim=$2; shift 2 ;;
  --cpus) cpus=$2; shift 2 ;;
  --host-args) host_args=$2; shift 2 ;;
  *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,13p' "$0"; exit 2; }
IFS=, read -r host_cpu sim_cpu server_cpu <<<"${cpus}"
labels=()
dirs=()
for a in "$@"; do
  labels+=("${a%%=*}")
  dirs+=("$(cd "${a#*=}" && pwd)")
done
[ -n "${sim}" ] || sim=${dirs[0]}/tools/ql468-sim.exe
port=${BENCH_PORT:-15301}
wine=/usr/lib/wine/wine64
ticks=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-host-cpu.XXXXXX")
export WINEPREFIX=${work}/prefix WINEDEBUG=-all
server_pid=
sim_pid=
finish() {
  if [ -n "${sim_pid}" ]; then
    kill -INT "${sim_pid}" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "${sim_pid}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${sim_pid}" 2>/dev/null || true
  fi
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  [ -z "${server_pid}" ] || wait "${server_pid}" 2>/dev/null || true
  rm -rf "${work}"
}
trap finish EXIT

# The server in the foreground of its own process, so that its CPU can be read by its number.
mkdir -p "${WINEPREFIX}"
taskset -c "${server_cpu}" /usr/lib/wine/wineserver -p -f </dev/null >/dev/null 2>&1 &
server_pid=$!
sleep 0.5
"${wine}" wineboot -i >/dev/null 2>&1
kill -0 "${server_pid}" 2>/dev/null || { echo "the Wine server did not stay up"; exit 1; }
server_ticks() { awk '{print $14 + $15}' "/proc/${server_pid}/stat"; }

taskset -c "${sim_cpu}" "${wine}" "${sim}" --ip 127.0.0.1 --port "${port}" --seconds 86400 >"${work}/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q 'ready;' "${work}/sim.log" && break
  sleep 0.1
done
grep -q 'ready;' "${work}/sim.log" || { cat "${work}/sim.log"; echo "the simulator did not start"; exit 1; }

declare -A host_sum server_sum blocks_sum
n=${#labels[@]}
printf '%-6s %-12s %9s %11s %7s\n' round build host_cpu_s server_cpu_s blocks
for r in $(seq 1 "${rounds}"); do
  for k in $(seq 0 $((n - 1))); do
    i=$(((k + r - 1) % n))
    label=${labels[$i]}
    before=$(server_ticks)
    # shellcheck disable=SC2086
    if ! taskset -c "${host_cpu}" /usr/bin/time -f '%U %S' -o "${work}/time" "${wine}" \
      "${dirs[$i]}/examples/ql468-example.exe" --host-ip 127.0.0.1 --broadcast-ip 127.255.255.255 \
      --broadcast-port "${port}" --seconds "${seconds}" ${host_args} >"${work}/host.log" 2>&1; then
      echo "(${label}: the host failed; the end of its output:)"
      tail -n 5 "${work}/host.log"
    fi
    after=$(server_ticks)
    host=$(awk 'END {printf "%.2f", $1 + $2}' "${work}/time")
    server=$(awk -v a="${before}" -v b="${after}" -v t="${ticks}" 'BEGIN {printf "%.2f", (b - a) / t}')
    blocks=$(awk '$2 == "s" && $4 == "blocks" {s += $3} END {print s + 0}' "${work}/host.log")
    printf '%-6s %-12s %9s %11s %7s\n' "${r}" "${label}" "${host}" "${server}" "${blocks}"
    host_sum[$label]=$(awk -v a="${host_sum[$label]:-0}" -v b="${host}" 'BEGIN {print a + b}')
    server_sum[$label]=$(awk -v a="${server_sum[$label]:-0}" -v b="${server}" 'BEGIN {print a + b}')
    blocks_sum[$label]=$((${blocks_sum[$label]:-0} + blocks))
  done
done
echo
printf '%-12s %11s %9s %13s %9s %9s\n' build host_cpu_s ratio server_cpu_s ratio blocks
first=${labels[0]}
for label in "${labels[@]}"; do
  printf '%-12s %11s %9s %13s %9s %9s\n' "${label}" "${host_sum[$label]}" \
    "$(awk -v a="${host_sum[$label]}" -v b="${host_sum[$first]}" 'BEGIN {printf "%.2f", a / b}')" \
    "${server_sum[$label]}" \
    "$(awk -v a="${server_sum[$label]}" -v b="${server_sum[$first]}" 'BEGIN {printf "%.2f", a / b}')" \
    "${blocks_sum[$label]}"
done
