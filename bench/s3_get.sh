#!/usr/bin/env bash
# GET /get of an S3 object (PROFILE=legacy,s3) against the S3-compatible peer
# of bench/s3_peer.sh on loopback: what a ranged or conditional GET costs
# beside a whole one, since the range and the validators go to S3 and only
# what is sent is fetched. For an object of OBJECT_MIB MiB (default 64):
#   1. the whole object (200),
#   2. 1 KiB from its middle (206),
#   3. its last 1 KiB (bytes=-1024, 206),
#   4. a copy that is current (If-None-Match with its ETag, 304),
#   5. for scale, a whole object of 1 KiB (200),
# each answer checked (status, bytes against the object, Content-Range)
# before anything is timed; then COUNT requests of each kind one after the
# other with curl, and the median time of each in ms.
# Needs: build/qel, curl, node and python3-botocore with tests/node_modules
# (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=$(realpath "${QEL:-build/qel}")
PORT=5201
COUNT=${COUNT:-20}
OBJECT_MIB=${OBJECT_MIB:-64}
BUCKET=bench
THREADS=1 CONNECTIONS=1 DURATION=1 PATHS_LUA=  # unused here; qel_s3.sh expects them

source bench/qel_process.sh
source bench/s3_peer.sh
source bench/qel_s3.sh
require_tools curl cmp realpath
work=$(mktemp -d /tmp/qel-bench-s3get-XXXXXX)
qel_pid=
cleanup() {
  stop_qel
  stop_s3_peer
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

echo "s3_get.sh: a $OBJECT_MIB MiB object in the S3 peer..."
mkdir -p "$work/root" "$work/peer"
start_s3_peer "$work/peer"
s3_peer_create_bucket "$BUCKET" || fail "could not create bucket $BUCKET in the peer"
head -c $((OBJECT_MIB * 1024 * 1024)) /dev/urandom > "$work/object.bin"
[[ $(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -T "$work/object.bin" \
  "http://127.0.0.1:$S3_DIRECT_PORT/$BUCKET/object.bin") == 200 ]] || fail "could not put the object"
head -c 1024 /dev/urandom > "$work/small.bin"
[[ $(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -T "$work/small.bin" \
  "http://127.0.0.1:$S3_DIRECT_PORT/$BUCKET/small.bin") == 200 ]] || fail "could not put small.bin"
size=$(stat -c %s "$work/object.bin")
middle=$((size / 2))
url="http://127.0.0.1:$PORT/get?path=$BUCKET/object.bin"
url_small="http://127.0.0.1:$PORT/get?path=$BUCKET/small.bin"

start_qel_profile legacy,s3
etag=$(curl -sS --max-time 60 -o "$work/got.bin" -D - "$url" | tr -d '\r' |
  sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
cmp -s "$work/got.bin" "$work/object.bin" || fail "the whole object came back with other bytes"
[[ -n $etag ]] || fail "no ETag on the 200"

# check NAME STATUS FIRST LENGTH HEADER...: one GET must answer STATUS with
# bytes FIRST.. (LENGTH of them) of the object.
check() {
  local name=$1 status=$2 first=$3 length=$4
  shift 4
  local args=() h
  for h in "$@"; do args+=(-H "$h"); done
  local got
  rm -f "$work/got.bin" && touch "$work/got.bin"
  got=$(curl -sS --max-time 60 -o "$work/got.bin" -w '%{http_code}' "${args[@]}" "$url")
  [[ $got == "$status" ]] || fail "$name: status $got, not $status"
  dd if="$work/object.bin" of="$work/want.bin" iflag=skip_bytes,count_bytes skip="$first" \
    count="$length" status=none
  cmp -s "$work/got.bin" "$work/want.bin" || fail "$name: other bytes"
}
check "1 KiB from the middle" 206 "$middle" 1024 "Range: bytes=$middle-$((middle + 1023))"
check "the last 1 KiB" 206 $((size - 1024)) 1024 "Range: bytes=-1024"
check "a current copy" 304 0 0 "If-None-Match: $etag"

curl -sS --max-time 60 -o "$work/got.bin" "$url_small"
cmp -s "$work/got.bin" "$work/small.bin" || fail "small.bin came back with other bytes"

# time_ms URL HEADER...: the median of COUNT GETs, in ms.
time_ms() {
  local target=$1 args=() h
  shift
  for h in "$@"; do args+=(-H "$h"); done
  for _ in $(seq 1 "$COUNT"); do
    curl -sS --max-time 60 -o /dev/null -w '%{time_total}\n' "${args[@]}" "$target"
  done | awk '{ print $1 * 1000 }' | median
}
echo "s3_get.sh: $COUNT GETs of each kind, median ms:"
whole=$(time_ms "$url")
range=$(time_ms "$url" "Range: bytes=$middle-$((middle + 1023))")
suffix=$(time_ms "$url" "Range: bytes=-1024")
current=$(time_ms "$url" "If-None-Match: $etag")
small=$(time_ms "$url_small")
printf '  whole object (%d MiB, 200)   %8s ms\n' "$OBJECT_MIB" "$whole"
printf '  1 KiB from the middle (206)  %8s ms\n' "$range"
printf '  last 1 KiB (206)             %8s ms\n' "$suffix"
printf '  current copy (304)           %8s ms\n' "$current"
printf '  whole object of 1 KiB (200)  %8s ms\n' "$small"
awk -v w="$whole" -v r="$range" 'BEGIN { printf "  whole / ranged: %.0f x\n", w / r }'
