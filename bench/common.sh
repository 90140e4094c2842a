# Shared by the benchmark scripts: process bookkeeping that only ever signals the processes a
# script started, clean-up on every way out, free ports, waiting for a ping, medians, the report.
# The sourcing script sets bench_name and work (its temporary directory) first.

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------------------------
# Process bookkeeping. Only processes this script started are ever signalled, by their pid, and
# a pid leaves the list as soon as its process has been reaped so a reused pid is never hit.

tracked=()

track() { tracked+=("$1"); }

untrack() {
  local keep=() pid
  for pid in "${tracked[@]}"; do
    [ "$pid" = "$1" ] || keep+=("$pid")
  done
  tracked=("${keep[@]}")
}

# Alive and not a zombie.
is_running() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

children_of() {
  local status
  for status in /proc/[0-9]*/status; do
    awk -v p="$1" '/^PPid:/ { if ($2 == p) found = 1 } END { exit !found }' "$status" 2>/dev/null &&
      basename "$(dirname "$status")"
  done
  return 0
}

# SIGTERM, up to 10 s to finish, then SIGKILL (to the process and to any children it left,
# such as nginx workers). Reaps the process and forgets it.
stop_process() {
  local pid=$1 i
  if is_running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      is_running "$pid" || break
      sleep 0.1
    done
    if is_running "$pid"; then
      say "  warning: process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) ignored SIGTERM for 10 s; killed"
      local child
      for child in $(children_of "$pid"); do kill -KILL "$child" 2>/dev/null || true; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
  untrack "$pid"
}

cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM HUP
  for pid in "${tracked[@]}"; do stop_process "$pid"; done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "$bench_name: work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# ---------------------------------------------------------------------------------------------
# Helpers.

# Any TCP socket, IPv4 or IPv6, in any state, bound to this local port.
port_in_use() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Something listens on this local port.
port_listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

wait_until_not_listening() {
  local deadline=$((SECONDS + 5))
  while port_listening "$1"; do
    ((SECONDS < deadline)) || die "port $1 is still taken by someone else"
    sleep 0.05
  done
}

# A port nobody uses, below the usual ephemeral range so wrk's own client ports cannot take it.
taken_ports=()
free_port() {
  local port i
  for ((i = 0; i < 500; i++)); do
    port=$((20000 + RANDOM % 12000))
    [[ " ${taken_ports[*]} " == *" $port "* ]] && continue
    port_in_use "$port" && continue
    taken_ports+=("$port")
    echo "$port"
    return 0
  done
  die "no free TCP port found"
}

ping_url() { echo "https://127.0.0.1:$1/__ping"; }

# Waits (10 s at most) until the ping on this port answers "ok" while pid is alive.
wait_for_ping() {
  local port=$1 pid=$2 deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)); do
    is_running "$pid" || return 1
    [ "$(curl -sk --max-time 2 "$(ping_url "$port")" 2>/dev/null || true)" = ok ] && return 0
    sleep 0.05
  done
  return 1
}

# "kB" value of a field of /proc/<pid>/status.
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

verdict() { # value op target
  if awk -v v="$1" -v t="$3" "BEGIN { exit !(v $2 t) }"; then echo "meets"; else echo "MISSES"; fi
}

report_file=$work/report.txt
say() { echo "$*" | tee -a "$report_file"; }

# Root (the agent creates its directories under /etc) and the tools named.
require() {
  [ "$(id -u)" -eq 0 ] || die "run as root: the agent creates its directories under /etc"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps"
  done
}

# ---------------------------------------------------------------------------------------------
# The two servers. Both use $work/cert.pem; the agent reads $work/config.yaml and nginx
# $work/nginx/nginx.conf, which the script writes between make_certificate and check_nginx.

build_agent() {
  echo "$bench_name: building dezu-agent (RelWithDebInfo) in $build_dir"
  if ! { cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$build_dir" --target dezu-agent; } >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    die "the build failed (full log above, last 40 lines)"
  fi
  [ -x "$agent_bin" ] || die "$agent_bin was not built"
}

make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 ||
    die "openssl could not make the certificate: $(cat "$work/openssl.log")"
}

# Writes $work/nginx/nginx.conf: nginx as close to the agent as it gets — the same certificate,
# TLS 1.2/1.3, one access-log line per request written as it happens (no buffer), keep-alive for
# the whole run, the ping the agent answers, and the location blocks given as $1.
# worker_processes auto means one worker per core, so both servers may use every core.
write_nginx_conf() {
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 1024;
}
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type text/plain;
  keepalive_requests 100000;
  keepalive_timeout 65s;
  server {
    listen $nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /__ping {
      return 200 "ok";
    }
$1
  }
}
EOF
}

check_nginx() {
  agent_cmd=("$agent_bin" --cfg "$work/config.yaml")
  nginx_cmd=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
    -g "daemon off;")
  "${nginx_cmd[@]}" -t >"$work/nginx-check.log" 2>&1 ||
    die "nginx rejects the configuration: $(cat "$work/nginx-check.log")"
}

agent_pid=
nginx_pid=
start_agent() {
  "${agent_cmd[@]}" >>"$work/agent.out" 2>&1 &
  agent_pid=$!
  track "$agent_pid"
  wait_for_ping "$agent_port" "$agent_pid" ||
    die "the agent did not answer on port $agent_port: $(tail -n 5 "$work/agent.out" "$work/agent.log" 2>/dev/null)"
}
start_nginx() {
  "${nginx_cmd[@]}" >>"$work/nginx/out.log" 2>&1 &
  nginx_pid=$!
  track "$nginx_pid"
  wait_for_ping "$nginx_port" "$nginx_pid" ||
    die "nginx did not answer on port $nginx_port: $(tail -n 5 "$work/nginx/error.log" 2>/dev/null)"
}

# The report's first lines: what ran where.
say_setup() {
  local git_state
  git_state=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  if [ -n "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ]; then
    git_state="$git_state with uncommitted changes under src/"
  fi
  say "  host:   $(nproc) cores, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  say "  agent:  $agent_bin ($git_state), port $agent_port"
  say "  nginx:  $(nginx -v 2>&1 | sed 's/^nginx version: //'), worker_processes $nginx_workers, port $nginx_port"
}
