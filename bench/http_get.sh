#!/usr/bin/env bash
# GET /get throughput of qel against nginx serving the same files statically,
# both on loopback, measured with wrk in the same run, in turns. nginx writes
# an access log (to /dev/null), as qel writes its request log (to /dev/null
# here). Before any timing, each URL must answer 200 with the file's exact
# size, and a timed run that saw any other status does not count.
#
# Prints the ratios the service is held to (1 KiB at 4 x 64 and at 1,024
# connections, 1 MiB at 4 x 64; medians of RUNS runs), a table of 1 KiB req/s
# at 1, 16, 64, 256, 1,024 and 10,000 connections, and qel's memory when idle and
# when holding 1,000 idle keep-alive connections.
# Needs: build/qel, build/bench_idle_connections (make bench), nginx, wrk, curl.
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
IDLE=${IDLE:-build/bench_idle_connections}
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
THREADS=${THREADS:-4}
TABLE_CONNECTIONS=${TABLE_CONNECTIONS:-"1 16 64 256 1024 10000"}

QEL_STDOUT=/dev/null  # the request log, as nginx's access log
source bench/qel_process.sh
NGINX_PORT=${NGINX_PORT:-$(free_port)}
require_tools nginx wrk curl
[[ -x $IDLE ]] || { echo "$me: $IDLE not built" >&2; exit 1; }
work=$(mktemp -d /tmp/qel-bench-XXXXXX)
qel_pid=
nginx_pid=
cleanup_all() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  fi
  cleanup
}
trap cleanup_all EXIT

# wrk and both servers need a descriptor per connection.
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

chmod 755 "$work"
mkdir -p "$work/root" "$work/nginx"
head -c 1024 /dev/urandom > "$work/root/small.bin"
head -c 1048576 /dev/urandom > "$work/root/large.bin"

cat > "$work/nginx.conf" << CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  types { application/octet-stream bin; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/root;
    location / { }
  }
}
CONF

nginx -c "$work/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
start_qel
for _ in $(seq 1 200); do
  if (exec 3<> "/dev/tcp/127.0.0.1/$NGINX_PORT") 2> /dev/null; then break; fi
  sleep 0.05
done
idle_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$qel_pid/status")

QEL_URL="http://127.0.0.1:$PORT/get?path="
NGINX_URL="http://127.0.0.1:$NGINX_PORT/"

# Fails unless the URL answers 200 with exactly the file's bytes.
check_answer() {  # url file
  local out code
  out=$(curl -sS -o "$work/answer" -w '%{http_code}' "$1") || { echo "$me: $1 failed" >&2; exit 1; }
  code=$out
  if [[ $code != 200 ]] || ! cmp -s "$work/answer" "$2"; then
    echo "$me: $1 answered $code with $(stat -c %s "$work/answer") bytes, not 200 and $2" >&2
    exit 1
  fi
}
for name in small large; do
  check_answer "$QEL_URL$name.bin" "$work/root/$name.bin"
  check_answer "$NGINX_URL$name.bin" "$work/root/$name.bin"
done

# Requests per second of one timed run; fails when any answer was not a 2xx.
rps() {  # url connections
  local threads=$THREADS out
  ((threads > $2)) && threads=$2
  out=$(wrk -t"$threads" -c"$2" -d"${DURATION}s" "$1")
  if grep -q 'Non-2xx' <<< "$out"; then
    echo "$me: $1 at $2 connections answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  if grep -q 'Socket errors' <<< "$out"; then
    echo "$me: note, $1 at $2 connections: $(grep 'Socket errors' <<< "$out" | sed 's/^ *//')" >&2
  fi
  awk '/Requests\/sec/ { print $2 }' <<< "$out"
}

# Median req/s of RUNS runs of each peer, taken in turns.
compare() {  # file connections label target
  : > "$work/q" && : > "$work/n"
  for _ in $(seq 1 "$RUNS"); do
    rps "$QEL_URL$1" "$2" >> "$work/q"
    rps "$NGINX_URL$1" "$2" >> "$work/n"
  done
  local q n
  q=$(median < "$work/q")
  n=$(median < "$work/n")
  awk -v l="$3" -v q="$q" -v n="$n" -v t="$4" 'BEGIN {
    r = q / n
    printf "%-22s %12.0f %12.0f %7.2f   target >= %s: %s\n", l, q, n, r, t, (r >= t) ? "ok" : "MISSED" }'
}

# Warm-up, which also lets the files settle: qel keeps a small file in memory
# only once it has gone unchanged for 2 s.
sleep 2
for url in "${QEL_URL}small.bin" "${NGINX_URL}small.bin"; do rps "$url" 64 > /dev/null; done

echo "GET /get against nginx (access log to /dev/null), wrk, ${DURATION}s runs, median of $RUNS"
printf '%-22s %12s %12s %7s\n' "" "qel req/s" "nginx req/s" ratio
compare small.bin 64 "1 KiB, 4 x 64" 1.1
compare small.bin 1024 "1 KiB, 4 x 1,024" 1.0
compare large.bin 64 "1 MiB, 4 x 64" 1.0

echo
echo "GET 1 KiB req/s by connections (wrk, up to $THREADS threads, one ${DURATION}s run each)"
printf '%12s %12s %12s %7s\n' connections qel nginx ratio
for c in $TABLE_CONNECTIONS; do
  q=$(rps "${QEL_URL}small.bin" "$c")
  n=$(rps "${NGINX_URL}small.bin" "$c")
  awk -v c="$c" -v q="$q" -v n="$n" 'BEGIN { printf "%12d %12.0f %12.0f %7.2f\n", c, q, n, q / n }'
done

# Memory: the idle figure was read before any request; then a fresh idle
# process once the load is over, and one holding 1,000 idle connections.
stop_qel
start_qel
sleep 0.5
fresh_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$qel_pid/status")
"$IDLE" 1000 "$PORT" 4 > /dev/null &
idle_client=$!
sleep 3
held_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$qel_pid/status")
wait "$idle_client"
echo
awk -v i="$idle_rss_kb" -v f="$fresh_rss_kb" -v h="$held_rss_kb" 'BEGIN {
  printf "qel RSS idle: %.1f MB (target < 10 MB: %s); fresh: %.1f MB; with 1,000 idle keep-alive connections: %.1f MB\n",
    i / 1024, (i < 10240 && f < 10240) ? "ok" : "MISSED", f / 1024, h / 1024 }'
