#!/usr/bin/env bash
# File transfer benchmark: the agent's download and upload next to nginx, in one run.
#
#   sudo bench/files.sh
#
# Measures, over TLS on the loopback with the same certificate for both servers:
#   1. a 1 GiB download: the agent's /Downloads/Downloads/<file> against nginx serving the same
#      file as a static file;
#   2. a 1 GiB upload in 8 MiB chunks, the browser's protocol (one multipart request per chunk,
#      one keep-alive connection): the agent's /upload against nginx receiving the very same
#      request bodies to disk (WebDAV PUT, which writes each body to a file);
#   3. the agent's peak resident memory while one 100 MiB chunk arrives, on a fresh process.
# Throughput is reported as a ratio to nginx: each round runs both back to back (in turn first),
# and the figure is the median of the rounds' ratios, because the machine is shared and absolute
# numbers drift from minute to minute.
#
# Needs root (the agent creates its directories under /etc) and what scripts/install-deps
# installs (nginx-light, openssl, curl). The system nginx is left alone.
#
# Knobs (environment): ROUNDS (5), SIZE_MIB (1024), CHUNK_MIB (8), BIG_CHUNK_MIB (100),
# NGINX_WORKERS (auto), BUILD_DIR (build), KEEP_WORK=1 to keep the work directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-1024}
chunk_mib=${CHUNK_MIB:-8}
big_chunk_mib=${BIG_CHUNK_MIB:-100}
nginx_workers=${NGINX_WORKERS:-auto}
agent_bin=$build_dir/dezu-agent

# Targets the agent is held to.
target_download=0.90
target_upload=0.80
target_extra_mib=32

bench_name=files
work=$(mktemp -d /tmp/files-bench.XXXXXX)
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

require cmake ninja openssl curl nginx awk dd cmp

# ---------------------------------------------------------------------------------------------
# Build and set up.

build_agent

make_certificate

# The deployment's token-signing key, and a user token signed with it. The user has no account
# here, so the agent works in its configured folders.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/jwt-key.pem" 2>/dev/null
openssl pkey -in "$work/jwt-key.pem" -pubout -out "$work/jwt.pem"
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
jwt_head=$(printf '{"alg":"RS256","typ":"JWT"}' | b64url)
jwt_body=$(printf '{"system_username":"dzbench"}' | b64url)
jwt_sig=$(printf '%s.%s' "$jwt_head" "$jwt_body" | openssl dgst -sha256 -sign "$work/jwt-key.pem" | b64url)
auth="Authorization: Bearer $jwt_head.$jwt_body.$jwt_sig"

mkdir -p "$work/download" "$work/upload" "$work/nginx/dav"
# nginx's workers drop root: they must reach the file and write the uploaded bodies.
chmod 755 "$work" "$work/nginx"
chmod 1777 "$work/nginx/dav"
echo "files: writing the ${size_mib} MiB test file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/download/big.bin"
ln "$work/download/big.bin" "$work/nginx/big.bin"

# The upload's request bodies, made once and sent unchanged to both servers.
boundary=----DezuBench7MA4YWxkTrZu0gW
chunk_bytes=$((chunk_mib * 1024 * 1024))
total_bytes=$((size_mib * 1024 * 1024))
chunks=$(((total_bytes + chunk_bytes - 1) / chunk_bytes))
make_body() { # out index offset total count name source_offset size
  {
    local field
    for field in "dzchunkindex:$2" "dztotalfilesize:$4" "dztotalchunkcount:$5" "dzchunkbyteoffset:$3"; do
      printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' \
        "$boundary" "${field%%:*}" "${field#*:}"
    done
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n' "$boundary" "$6"
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    dd if="$work/download/big.bin" bs=1M skip="$7" count="$8" iflag=skip_bytes,count_bytes status=none
    printf '\r\n--%s--\r\n' "$boundary"
  } >"$1"
}
echo "files: writing $chunks request bodies of ${chunk_mib} MiB"
mkdir -p "$work/bodies"
for ((i = 0; i < chunks; i++)); do
  make_body "$work/bodies/$i" "$i" "$((i * chunk_bytes))" "$total_bytes" "$chunks" up.bin \
    "$((i * chunk_bytes))" "$chunk_bytes"
done
big_bytes=$((big_chunk_mib * 1024 * 1024))
make_body "$work/bodies/big" 0 0 "$big_bytes" 1 big-chunk.bin 0 "$big_bytes"

agent_port=$(free_port)
nginx_port=$(free_port)
cat >"$work/config.yaml" <<EOF
port: $agent_port
ssl: true
server_public_key: $work/cert.pem
server_private_key: $work/key.pem
jwt_public_key: $work/jwt.pem
upload_dir: $work/upload
download_dir: $work/download
log_file: $work/agent.log
EOF

# nginx sends the file as a static file with read/write like the agent (no sendfile: TLS is in
# user space for both), and writes request bodies to disk with WebDAV PUT.
write_nginx_conf "    location / {
      root $work/nginx;
      sendfile off;
    }
    location /dav/ {
      root $work/nginx;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      client_body_buffer_size 256k;
    }"
check_nginx

# Runs curl in the background (so a signal to this script is handled at once) and prints the
# seconds it took.
timed_curl() {
  local out=$work/curl.out status=0 pid start end
  start=$(date +%s.%N)
  curl -sS -k --fail "$@" >"$out" 2>&1 &
  pid=$!
  track "$pid"
  wait "$pid" || status=$?
  untrack "$pid"
  end=$(date +%s.%N)
  ((status == 0)) || die "curl failed: $(head -c 500 "$out")"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}


say "File transfer benchmark, $(date '+%Y-%m-%d %H:%M:%S %Z')"
say_setup
say "  client: $(curl -V | head -n 1 | cut -d' ' -f1-2), one connection, TLS, certificate not verified"
say "  file:   ${size_mib} MiB of random bytes; upload in $chunks chunks of ${chunk_mib} MiB"
say ""

start_agent
start_nginx

mibps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
# Agent throughput over nginx throughput, from their times.
ratio() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.3f", n / a }'; }
report_round() { # round agent_seconds nginx_seconds
  say "$(printf '  round %d  agent %7.3f s (%4s MiB/s)   nginx %7.3f s (%4s MiB/s)   ratio %s' "$1" "$2" \
    "$(mibps "$total_bytes" "$2")" "$3" "$(mibps "$total_bytes" "$3")" "$(ratio "$2" "$3")")"
}

# ---------------------------------------------------------------------------------------------
# 1. Download.

say "Download of ${size_mib} MiB"
down_ratios=()
for ((round = 1; round <= rounds; round++)); do
  # Who goes first changes each round, so neither always meets the same moment of load.
  if ((round % 2)); then
    a=$(timed_curl -H "$auth" -o /dev/null "https://127.0.0.1:$agent_port/Downloads/Downloads/big.bin")
    n=$(timed_curl -o /dev/null "https://127.0.0.1:$nginx_port/big.bin")
  else
    n=$(timed_curl -o /dev/null "https://127.0.0.1:$nginx_port/big.bin")
    a=$(timed_curl -H "$auth" -o /dev/null "https://127.0.0.1:$agent_port/Downloads/Downloads/big.bin")
  fi
  report_round "$round" "$a" "$n"
  down_ratios+=("$(ratio "$a" "$n")")
done
down_ratio=$(median "${down_ratios[@]}")
say "  median of the rounds' ratios (agent throughput / nginx throughput): $down_ratio"
say ""

# ---------------------------------------------------------------------------------------------
# 2. Upload in chunks, every request on one keep-alive connection.

say "Upload of ${size_mib} MiB in $chunks chunks of ${chunk_mib} MiB"
agent_args=()
nginx_args=()
for ((i = 0; i < chunks; i++)); do
  ((i == 0)) || agent_args+=(--next)
  ((i == 0)) || nginx_args+=(--next)
  agent_args+=(-k -sS --fail -o /dev/null -H "$auth" -H "Content-Type: multipart/form-data; boundary=$boundary"
    -X POST -T "$work/bodies/$i" "https://127.0.0.1:$agent_port/upload")
  nginx_args+=(-k -sS --fail -o /dev/null -T "$work/bodies/$i" "https://127.0.0.1:$nginx_port/dav/up/$i")
done
# Each upload starts with no dirty pages left by the one before, so neither pays for the other's
# write-back.
agent_upload() {
  rm -f "$work/upload/up.bin" "$work/upload/.up.bin.uploading"
  sync
  timed_curl "${agent_args[@]}"
  cmp -s "$work/upload/up.bin" "$work/download/big.bin" || die "the agent's upload is not byte-exact"
}
nginx_upload() {
  rm -rf "$work/nginx/dav/up"
  sync
  timed_curl "${nginx_args[@]}"
  [ "$(find "$work/nginx/dav/up" -type f | wc -l)" -eq "$chunks" ] || die "nginx did not store every body"
}
up_ratios=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    a=$(agent_upload)
    n=$(nginx_upload)
  else
    n=$(nginx_upload)
    a=$(agent_upload)
  fi
  report_round "$round" "$a" "$n"
  up_ratios+=("$(ratio "$a" "$n")")
done
rm -rf "$work/nginx/dav/up"
up_ratio=$(median "${up_ratios[@]}")
say "  median of the rounds' ratios (agent throughput / nginx throughput): $up_ratio"
say ""

stop_process "$agent_pid"
stop_process "$nginx_pid"

# ---------------------------------------------------------------------------------------------
# 3. Peak memory while one large chunk arrives, on a fresh agent.

start_agent
idle_kb=$(status_kb "$agent_pid" VmHWM)
timed_curl -o /dev/null -H "$auth" -H "Content-Type: multipart/form-data; boundary=$boundary" \
  -X POST -T "$work/bodies/big" "https://127.0.0.1:$agent_port/upload" >/dev/null
peak_kb=$(status_kb "$agent_pid" VmHWM)
cmp -s -n "$big_bytes" "$work/download/big.bin" "$work/upload/big-chunk.bin" ||
  die "the large chunk did not arrive byte-exact"
limit_mib=$((big_chunk_mib + target_extra_mib))
say "Peak resident memory with one ${big_chunk_mib} MiB chunk (VmHWM)"
say "  before: $(mib "$idle_kb") MiB, after: $(mib "$peak_kb") MiB (limit: chunk + ${target_extra_mib} MiB = $limit_mib MiB)"
say ""
stop_process "$agent_pid"

# ---------------------------------------------------------------------------------------------
# Summary.

summary=$work/summary.txt
{
  echo "Summary (medians)                      agent/nginx  target     agent"
  printf '  %4d MiB download throughput     %10.3f   >= %.2f    %s\n' "$size_mib" "$down_ratio" "$target_download" \
    "$(verdict "$down_ratio" '>=' "$target_download")"
  printf '  %4d MiB chunked upload           %10.3f   >= %.2f    %s\n' "$size_mib" "$up_ratio" "$target_upload" \
    "$(verdict "$up_ratio" '>=' "$target_upload")"
  printf '  peak RSS with a %d MiB chunk    %8.1f MiB  <= %d MiB   %s\n' "$big_chunk_mib" \
    "$(mib "$peak_kb")" "$limit_mib" "$(verdict "$(mib "$peak_kb")" '<=' "$limit_mib")"
} >"$summary"
cat "$summary" >>"$report_file"
cat "$summary"

mkdir -p "$root/bench/results"
result=$root/bench/results/files-$(date +%Y%m%d-%H%M%S).txt
cp "$report_file" "$result"
echo ""
echo "files: written to $result"
