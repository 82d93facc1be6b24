#!/usr/bin/env bash
# GET /get throughput of qel against nginx serving the same files statically,
# both on loopback, measured with wrk in the same run; then qel's memory when
# idle and when holding 1,000 idle keep-alive connections.
# Needs: make bench (or build/qel, build/bench_idle_connections, nginx, wrk).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=build/qel
IDLE=build/bench_idle_connections
NGINX_PORT=${NGINX_PORT:-5281}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}

work=$(mktemp -d /tmp/qel-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/root" "$work/nginx"
head -c 1024 /dev/urandom > "$work/root/small.bin"
head -c 1048576 /dev/urandom > "$work/root/large.bin"

cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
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
pids+=($!)
PROFILE=legacy UPLOAD_PATH="$work/root" "$QEL" > /dev/null 2> "$work/qel.err" &
qel_pid=$!
pids+=($qel_pid)

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}
wait_port 5201
wait_port "$NGINX_PORT"

rss_kb() { ps -o rss= -p "$1" | tr -d ' '; }
idle_rss=$(rss_kb "$qel_pid")

rps() {  # url -> requests per second
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

printf '%-8s %14s %14s %8s\n' file "qel req/s" "nginx req/s" ratio
for name in small large; do
  q=$(rps "http://127.0.0.1:5201/get?path=$name.bin")
  n=$(rps "http://127.0.0.1:$NGINX_PORT/$name.bin")
  label=$([[ $name == small ]] && echo 1KiB || echo 1MiB)
  awk -v l="$label" -v q="$q" -v n="$n" 'BEGIN { printf "%-8s %14.0f %14.0f %8.2f\n", l, q, n, q / n }'
done

"$IDLE" 1000 5201 4 > /dev/null &
idle_client=$!
sleep 3
held_rss=$(rss_kb "$qel_pid")
wait "$idle_client"

awk -v i="$idle_rss" -v h="$held_rss" 'BEGIN {
  printf "qel RSS idle: %.1f MB; with 1000 idle keep-alive connections: %.1f MB\n", i / 1024, h / 1024 }'
