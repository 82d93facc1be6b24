#!/usr/bin/env bash
# The Redis URL cache against Redis's own client, on one redis-server of our
# own (loopback, a free port, nothing persisted): our cache's Get from 64
# threads (bench_redis_get) against `redis-benchmark -c 64 -t get` reading a
# value of the same size, median of RUNS runs (default 3) taken in turns.
# Target: a ratio of at least 0.7. Every Get must answer the value set before.
# Then GET /presign of a few paths already in the URL cache through the
# service (PROFILE=legacy,s3 against the S3 peer of bench/s3_peer.sh), with
# the Redis cache (PROFILE=legacy,s3,redis) against the in-memory cache, run
# in turn with the same wrk settings. Target: a ratio of at least 0.8. Every
# presign must answer the URL that the cache holds, and the URL must fetch the
# object through the signature-checking front.
# Needs: build/qel and build/bench_redis_get (make bench), redis-server,
# redis-benchmark, redis-cli, wrk, curl, and the S3 peer's node and botocore.
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH_GET=${BENCH_GET:-build/bench_redis_get}
RUNS=${RUNS:-3}
COUNT=${COUNT:-200000}  # Gets per run, for both sides
CLIENTS=64
LIMIT_SECS=60           # a bound on every single run

source bench/qel_process.sh
source bench/s3_peer.sh
source bench/qel_s3.sh
QEL=$(realpath "${QEL:-build/qel}")
DURATION=${DURATION:-5}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
PATHS_LUA=bench/s3_paths.lua
WARM_PATHS=8
BUCKET=bench
for tool in redis-server redis-benchmark redis-cli timeout wrk curl realpath; do
  command -v "$tool" > /dev/null || { echo "$me: $tool not found" >&2; exit 1; }
done
[[ -x $BENCH_GET ]] || { echo "$me: $BENCH_GET not built (make bench)" >&2; exit 1; }
[[ -x $QEL ]] || { echo "$me: $QEL not built (make bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/qel-bench-redis-XXXXXX)
redis_pid=
qel_pid=
cleanup() {
  stop_qel
  stop_s3_peer
  if [[ -n $redis_pid ]]; then
    kill "$redis_pid" 2> /dev/null || true
    wait "$redis_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port nobody listens on, then a redis-server that we can see holds it.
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
cli() { timeout 10 redis-cli -h 127.0.0.1 -p "$PORT" "$@"; }

# redis-benchmark reads this literal key; give it a presigned URL's size.
url_bytes=$(printf 'https://bucket.s3.eu-west-1.amazonaws.com/bench/redis_get/key.png?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=3600&X-Amz-Signature=%064d' 0 | wc -c)
cli set 'key:__rand_int__' "$(head -c "$url_bytes" /dev/zero | tr '\0' u)" > /dev/null

ours_rps() {
  local out
  out=$(timeout "$LIMIT_SECS" "$BENCH_GET" "127.0.0.1:$PORT" "$CLIENTS" "$COUNT" "$LIMIT_SECS") || {
    echo "$me: bench_redis_get failed" >&2
    exit 1
  }
  sed -n 's/^gets_per_second=//p' <<< "$out"
}
theirs_rps() {
  timeout "$LIMIT_SECS" redis-benchmark -h 127.0.0.1 -p "$PORT" -c "$CLIENTS" -t get -n "$COUNT" \
    -q --csv | awk -F'"' '$2 == "GET" { print $4 }'
}

ours_rps > /dev/null  # warm-up: the pool's connections
: > "$work/ours" && : > "$work/theirs"
for _ in $(seq 1 "$RUNS"); do
  ours_rps >> "$work/ours"
  theirs_rps >> "$work/theirs"
done
ours=$(median < "$work/ours")
theirs=$(median < "$work/theirs")
[[ -n $ours && -n $theirs ]] || { echo "$me: a run gave no rate" >&2; exit 1; }
pool=$("$BENCH_GET" "127.0.0.1:$PORT" 1 1 | sed -n 's/.*pool=\([0-9]*\).*/\1/p')

echo "redis Get, $CLIENTS callers, $COUNT Gets per run, median of $RUNS (pool of $pool connections):"
echo "  our cache        $ours Gets/s"
echo "  redis-benchmark  $theirs Gets/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  r = a / b
  note = (r >= 0.7) ? "" : "  BELOW TARGET"
  printf "  ratio            %.2f (target >= 0.7)%s\n", r, note
}'

# --- Presign through the service: Redis cache against the in-memory cache ---
REDIS_PORT=$PORT
PORT=$(free_port)
QEL_REDIS_URL="127.0.0.1:$REDIS_PORT"
mkdir -p "$work/root" "$work/peer"
start_s3_peer "$work/peer"
s3_peer_create_bucket "$BUCKET" || fail "could not create bucket $BUCKET in the peer"
for i in $(seq 1 "$WARM_PATHS"); do
  head -c 1024 /dev/urandom > "$work/warm-$i.bin"
  [[ $(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -T "$work/warm-$i.bin" \
    "http://127.0.0.1:$S3_DIRECT_PORT/$BUCKET/warm/$i.bin") == 200 ]] || fail "could not put warm/$i.bin"
done

# Presigns every warm path twice: the URL must fetch the object and the
# second answer must be the cached text; with Redis, Redis must hold it.
warm_and_check() {
  local i url
  for i in $(seq 1 "$WARM_PATHS"); do
    url=$(presign_url "$BUCKET/warm/$i.bin")
    fetch_presigned "$url" "$work/got.bin"
    cmp -s "$work/got.bin" "$work/warm-$i.bin" || fail "presigned $url: wrong bytes"
    [[ $(presign_url "$BUCKET/warm/$i.bin") == "$url" ]] || fail "a second presign of $i was not cached"
    if [[ $1 == redis ]]; then
      [[ $(PORT=$REDIS_PORT cli get "$BUCKET/warm/$i.bin") == "$url" ]] || fail "Redis does not hold $i's URL"
    fi
  done
}

echo "redis.sh: presign with a warm cache, in memory and in Redis, $RUNS runs of ${DURATION}s..."
: > "$work/t.mem" && : > "$work/t.redis"
for _ in $(seq 1 "$RUNS"); do
  start_qel_profile legacy,s3
  warm_and_check memory
  wrk_rps "/presign?path=$BUCKET/warm/%s.bin" "$WARM_PATHS" >> "$work/t.mem"
  stop_qel
  PORT=$REDIS_PORT cli flushall > /dev/null
  start_qel_profile legacy,s3,redis
  warm_and_check redis
  wrk_rps "/presign?path=$BUCKET/warm/%s.bin" "$WARM_PATHS" >> "$work/t.redis"
  stop_qel
done
refused=$(s3_peer_refusals)
[[ -z $refused ]] || fail "the front refused or failed requests:"$'\n'"$refused"
mem=$(median < "$work/t.mem")
red=$(median < "$work/t.redis")
echo "presign of $WARM_PATHS cached paths, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, median of $RUNS:"
echo "  in-memory cache  $mem req/s"
echo "  Redis cache      $red req/s"
awk -v a="$red" -v b="$mem" 'BEGIN {
  r = a / b
  note = (r >= 0.8) ? "" : "  BELOW TARGET"
  printf "  ratio            %.2f (target >= 0.8)%s\n", r, note
}'
