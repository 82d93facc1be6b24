#!/usr/bin/env bash
# The Redis URL cache on event loops against Redis's own client, on one
# redis-server of our own (loopback, a free port, nothing persisted):
# GetAsync on LOOPS loops (default 4) with 64 gets in flight on each
# (bench_redis_async_get) against `redis-benchmark -c 64 -t get` reading the
# same key and value, and against `redis-benchmark -c LOOPS -P 64`, the same
# shape as ours (a connection per loop, 64 commands pipelined on each), median
# of RUNS runs (default 3) taken in turns; then the latency of the blocking
# Get (one caller, through the cache's own loop) against redis-benchmark's
# with one client.
# Every Get must answer the value set before the run.
# Needs: build/bench_redis_async_get (make bench), redis-server, redis-benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=${BENCH:-build/bench_redis_async_get}
RUNS=${RUNS:-3}
LOOPS=${LOOPS:-4}
COUNT=${COUNT:-400000}  # Gets per run, for both sides
CLIENTS=64
LIMIT_SECS=60           # a bound on every single run
QEL=/dev/null           # qel_process.sh's helpers need no service here
source bench/qel_process.sh
for tool in redis-server redis-benchmark timeout; do
  command -v "$tool" > /dev/null || { echo "$me: $tool not found" >&2; exit 1; }
done
[[ -x $BENCH ]] || { echo "$me: $BENCH not built (make bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/qel-bench-redis-async-XXXXXX)
redis_pid=
cleanup() {
  if [[ -n $redis_pid ]]; then
    kill "$redis_pid" 2> /dev/null || true
    wait "$redis_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

PORT=$(free_port)
redis-server --port "$PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  > "$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 1 200); do
  kill -0 "$redis_pid" 2> /dev/null || { cat "$work/redis.log" >&2; redis_pid=; exit 1; }
  owns_port "$redis_pid" && break
  sleep 0.05
done
owns_port "$redis_pid" || { echo "$me: redis-server did not listen on $PORT" >&2; exit 1; }

ours() {  # sets the key itself, then reads it
  timeout "$LIMIT_SECS" "$BENCH" "127.0.0.1:$PORT" "$LOOPS" "$CLIENTS" "$COUNT" "$LIMIT_SECS" || {
    echo "$me: $BENCH failed" >&2
    exit 1
  }
}
theirs() {  # their rate, or with "p50" their median latency in microseconds
  local field=${2:-rps}
  timeout "$LIMIT_SECS" redis-benchmark -h 127.0.0.1 -p "$PORT" -t get $1 --csv |
    awk -F'"' -v f="$field" '$2 == "GET" { print (f == "p50") ? $10 * 1000 : $4 }'
}

ours > /dev/null  # warm-up
: > "$work/ours" && : > "$work/theirs" && : > "$work/shaped" && : > "$work/sync"
: > "$work/single"
for _ in $(seq 1 "$RUNS"); do
  out=$(ours)
  sed -n 's/^gets_per_second=//p' <<< "$out" >> "$work/ours"
  sed -n 's/^sync_get_us median=\([0-9]*\).*/\1/p' <<< "$out" >> "$work/sync"
  theirs "-c $CLIENTS -n $COUNT" >> "$work/theirs"
  theirs "-c $LOOPS -P 64 -n $COUNT" >> "$work/shaped"
  theirs "-c 1 -n 20000" p50 >> "$work/single"
done
ours=$(median < "$work/ours")
theirs=$(median < "$work/theirs")
shaped=$(median < "$work/shaped")
sync=$(median < "$work/sync")
single=$(median < "$work/single")
[[ -n $ours && -n $theirs && -n $shaped ]] || { echo "$me: a run gave no rate" >&2; exit 1; }

echo "redis GetAsync, $LOOPS loops x $CLIENTS in flight, $COUNT Gets per run, median of $RUNS:"
echo "  our cache                          $ours Gets/s"
echo "  redis-benchmark -c $CLIENTS             $theirs Gets/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "    ratio                            %.2f\n", a / b }'
echo "  redis-benchmark -c $LOOPS -P 64         $shaped Gets/s"
awk -v a="$ours" -v b="$shaped" 'BEGIN { printf "    ratio                            %.2f\n", a / b }'
echo "blocking Get, one caller: median ${sync} us (redis-benchmark -c 1: median ${single} us)"
