#!/usr/bin/env bash
# Service spine benchmark: the agent's HTTPS server next to nginx, in one run.
#
#   sudo bench/spine.sh
#
# Measures, for the agent and for nginx serving the same ping over the same certificate:
#   1. keep-alive ping throughput over TLS (wrk), alternating agent and nginx round by round;
#   2. idle resident memory after start-up and one ping;
#   3. time from spawn to the first answered ping (bench/first_ping.cpp).
# Every figure is a median over interleaved runs, and throughput is reported as a ratio to
# nginx, because the machine is shared and absolute numbers drift from minute to minute.
#
# Needs root (the agent creates its directories under /etc) and what scripts/install-deps
# installs (wrk, nginx-light, openssl, curl, libcurl headers, a C++ compiler). The system
# nginx is left alone: ours runs in the foreground from a temporary prefix.
#
# Knobs (environment): ROUNDS (3), STARTS (5), WRK_DURATION (10s), WRK_THREADS (2),
# WRK_CONNECTIONS (32), NGINX_WORKERS (auto), BUILD_DIR (build), KEEP_WORK=1 to keep the
# temporary directory (logs, wrk output) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-3}
starts=${STARTS:-5}
wrk_duration=${WRK_DURATION:-10s}
wrk_threads=${WRK_THREADS:-2}
wrk_connections=${WRK_CONNECTIONS:-32}
nginx_workers=${NGINX_WORKERS:-auto}
agent_bin=$build_dir/dezu-agent

# Targets the agent is held to.
target_ratio=0.70
target_rss_mib=12
target_start_ms=100

bench_name=spine
work=$(mktemp -d /tmp/spine.XXXXXX)
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

require cmake ninja g++ openssl curl wrk nginx timeout awk

# ---------------------------------------------------------------------------------------------
# Build and set up.

build_agent

g++ -std=c++20 -O2 -Wall -Wextra -o "$work/first_ping" "$root/bench/first_ping.cpp" -lcurl ||
  die "bench/first_ping.cpp did not compile (libcurl4-openssl-dev missing?)"

make_certificate

agent_port=$(free_port)
nginx_port=$(free_port)

cat >"$work/config.yaml" <<EOF
port: $agent_port
ssl: true
server_public_key: $work/cert.pem
server_private_key: $work/key.pem
log_file: $work/agent.log
EOF

write_nginx_conf ""
check_nginx


say "Service spine benchmark, $(date '+%Y-%m-%d %H:%M:%S %Z')"
say_setup
say "  tools:  $(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2), $(curl -V | head -n 1 | cut -d' ' -f1-2)"
say "  both log one line per answered request to a file in the work directory"
say ""

# ---------------------------------------------------------------------------------------------
# 2. Idle resident memory, on fresh processes: start, one ping, 2 s of quiet.

start_agent
start_nginx
sleep 2
agent_rss=$(status_kb "$agent_pid" VmRSS)
agent_hwm=$(status_kb "$agent_pid" VmHWM)
agent_pss=$(pss_kb "$agent_pid")
nginx_rss=0
nginx_pss=0
mapfile -t nginx_procs < <(echo "$nginx_pid"; children_of "$nginx_pid")
for pid in "${nginx_procs[@]}"; do
  nginx_rss=$((nginx_rss + $(status_kb "$pid" VmRSS)))
  nginx_pss=$((nginx_pss + $(pss_kb "$pid")))
done

say "Idle memory (after start-up, one ping, 2 s idle)"
say "  agent: VmRSS $(mib "$agent_rss") MiB, VmHWM $(mib "$agent_hwm") MiB, PSS $(mib "$agent_pss") MiB, $(status_kb "$agent_pid" Threads) thread(s)"
say "  nginx: VmRSS $(mib "$nginx_rss") MiB, PSS $(mib "$nginx_pss") MiB (master + $((${#nginx_procs[@]} - 1)) worker(s), summed)"
say ""

# ---------------------------------------------------------------------------------------------
# 1. Keep-alive ping throughput over TLS, agent and nginx alternating.

# Runs wrk once (in the background, so a signal to this script is handled at once); prints
# "requests/s p50 p99 errors" to the given file.
run_wrk() {
  local name=$1 port=$2 round=$3 figures=$4 out wrk_pid status=0
  out=$work/wrk-$name-$round.txt
  timeout 120 wrk -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" --latency \
    "$(ping_url "$port")" >"$out" 2>&1 &
  wrk_pid=$!
  track "$wrk_pid"
  wait "$wrk_pid" || status=$?
  untrack "$wrk_pid"
  ((status == 0)) || die "wrk against $name failed: $(cat "$out")"
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = $2 }
    $1 == "99%" { p99 = $2 }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    END { if (rps == "") exit 1; printf "%s %s %s %d\n", rps, p50, p99, errors }
  ' "$out" >"$figures" || die "cannot read wrk's output: $(cat "$out")"
}

say "Ping throughput: wrk -t$wrk_threads -c$wrk_connections -d$wrk_duration over TLS with keep-alive"
agent_rps=()
nginx_rps=()
for ((round = 1; round <= rounds; round++)); do
  for name in agent nginx; do
    if [ "$name" = agent ]; then port=$agent_port; else port=$nginx_port; fi
    run_wrk "$name" "$port" "$round" "$work/figures"
    read -r rps p50 p99 errors <"$work/figures"
    if [ "$name" = agent ]; then agent_rps+=("$rps"); else nginx_rps+=("$rps"); fi
    say "$(printf '  round %d  %-5s %10.0f req/s   p50 %-8s p99 %-8s errors %d' \
      "$round" "$name" "$rps" "$p50" "$p99" "$errors")"
    ((errors == 0)) || say "           ^ $name answered with errors; its figure is not comparable"
  done
done
agent_rps_median=$(median "${agent_rps[@]}")
nginx_rps_median=$(median "${nginx_rps[@]}")
rps_ratio=$(awk -v a="$agent_rps_median" -v n="$nginx_rps_median" 'BEGIN { printf "%.3f", a / n }')
say "  medians: agent $agent_rps_median req/s, nginx $nginx_rps_median req/s, ratio $rps_ratio"

# Memory once the load has gone: what 32 keep-alive connections left behind.
sleep 2
say "  agent after the load (2 s idle): VmRSS $(mib "$(status_kb "$agent_pid" VmRSS)") MiB, VmHWM $(mib "$(status_kb "$agent_pid" VmHWM)") MiB, $(status_kb "$agent_pid" Threads) thread(s)"
say "  log lines written: agent $(wc -l <"$work/agent.log"), nginx $(wc -l <"$work/nginx/access.log")"
say ""

stop_process "$agent_pid"
stop_process "$nginx_pid"

# ---------------------------------------------------------------------------------------------
# 3. Spawn to first answered ping, agent and nginx alternating.

say "Start-up: spawn to the first answered ping (libcurl poll every 1 ms)"
agent_start=()
nginx_start=()
for ((run = 1; run <= starts; run++)); do
  for name in agent nginx; do
    if [ "$name" = agent ]; then
      port=$agent_port
      cmd=("${agent_cmd[@]}")
      log=$work/agent.out
    else
      port=$nginx_port
      cmd=("${nginx_cmd[@]}")
      log=$work/nginx/out.log
    fi
    wait_until_not_listening "$port"
    "$work/first_ping" "$(ping_url "$port")" 10000 -- "${cmd[@]}" >"$work/first_ping.out" 2>>"$log" &
    poller=$!
    track "$poller"
    status=0
    wait "$poller" || status=$?
    untrack "$poller"
    if ((status == 3)); then
      say "  warning: $name ignored SIGTERM for 10 s after run $run and was killed"
    elif ((status != 0)); then
      die "$name did not answer its first ping: $(tail -n 3 "$log")"
    fi
    ms=$(cat "$work/first_ping.out")
    if [ "$name" = agent ]; then agent_start+=("$ms"); else nginx_start+=("$ms"); fi
    say "$(printf '  run %d  %-5s %8.1f ms' "$run" "$name" "$ms")"
  done
done
agent_start_median=$(median "${agent_start[@]}")
nginx_start_median=$(median "${nginx_start[@]}")
start_ratio=$(awk -v a="$agent_start_median" -v n="$nginx_start_median" 'BEGIN { printf "%.2f", a / n }')
say "  medians: agent $agent_start_median ms, nginx $nginx_start_median ms (agent/nginx $start_ratio)"
say "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
say ""

# ---------------------------------------------------------------------------------------------
# Summary.

summary=$work/summary.txt
{
  echo "Summary (medians)                      agent        nginx   target            agent"
  printf '  ping throughput, req/s     %12.0f %12.0f   ratio >= %.2f    %s (%.3f)\n' \
    "$agent_rps_median" "$nginx_rps_median" "$target_ratio" \
    "$(verdict "$rps_ratio" '>=' "$target_ratio")" "$rps_ratio"
  printf '  idle RSS, MiB              %12.2f %12.2f   <= %-5s MiB     %s\n' \
    "$(mib "$agent_rss")" "$(mib "$nginx_rss")" "$target_rss_mib" \
    "$(verdict "$(mib "$agent_rss")" '<=' "$target_rss_mib")"
  printf '  spawn to first ping, ms    %12.1f %12.1f   <= %-5s ms      %s (%.2fx nginx)\n' \
    "$agent_start_median" "$nginx_start_median" "$target_start_ms" \
    "$(verdict "$agent_start_median" '<=' "$target_start_ms")" "$start_ratio"
  echo "  (nginx RSS is master + workers summed; nginx runs worker_processes $nginx_workers," \
    "$(nproc) cores here)"
} >"$summary"
cat "$summary" >>"$report_file"
cat "$summary"

mkdir -p "$root/bench/results"
result=$root/bench/results/spine-$(date +%Y%m%d-%H%M%S).txt
cp "$report_file" "$result"
echo ""
echo "spine: written to $result"
