#!/usr/bin/env bash
# The S3 store's spool (PROFILE=legacy,s3) against the S3 peer of our own on
# loopback (bench/s3_peer.sh: s3rver behind the signature-checking front):
#   1. Saves/s of 1 MiB files from 16 clients (wrk, DURATION seconds, every
#      answer a 204), counted as answered and end to end (until S3 holds the
#      last), with the spool on disk against the spool on tmpfs (the same
#      work without the disk syncs) and, when BASELINE_QEL names one, a build
#      of the store that queued saves in memory only; target >= 0.8.
#   2. Start-up time (exec until the port listens) with 1,000 spooled saves of
#      1 MiB (S3 away, so they stay) against an empty spool.
#   3. Peak RSS (VmHWM) while S3 is away and 2 GiB of saves wait in the
#      spool, against 256 MiB: it must not grow with the spool.
# MB here is 10^6 bytes. Needs: build/qel, wrk, curl, node and python3-botocore
# with tests/node_modules (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=$(realpath "${QEL:-build/qel}")
started_in=
BASELINE_QEL=${BASELINE_QEL:-}
DURATION=${DURATION:-10}
CLIENTS=16
BUCKET=bench
AWAY=http://127.0.0.1:1  # nothing listens there: S3 refuses every connection

source bench/qel_process.sh
source bench/s3_peer.sh
require_tools wrk curl base64 timeout realpath
work=$(mktemp -d /tmp/qel-bench-spool-XXXXXX)
shm_spool=
qel_pid=
cleanup() {
  stop_qel
  stop_s3_peer
  [[ -z $shm_spool ]] || rm -rf "$shm_spool"
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# Starts binary $1 with S3 at $2 and the spool in $3; sets started_in to the
# seconds from exec until it listens.
start_store() {
  wait_port_free
  local t0=$EPOCHREALTIME
  (
    cd "$work"
    while read -r name; do unset "$name" 2> /dev/null || true; done < <(compgen -e)
    export PATH=/usr/bin:/bin HOME="$work" PROFILE=legacy,s3 S3_SPOOL_DIR="$3" \
      LISTEN_ADDR="127.0.0.1:$PORT" AWS_ENDPOINT_URL_S3="$2" AWS_REGION_NAME="$S3_PEER_REGION" \
      AWS_ACCESS_KEY_ID="$S3_PEER_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3_PEER_SECRET_KEY" \
      AWS_EC2_METADATA_DISABLED=true
    exec "$1"
  ) > /dev/null 2>> "$work/qel.err" &
  qel_pid=$!
  for _ in $(seq 1 3000); do
    kill -0 "$qel_pid" 2> /dev/null || fail "qel exited at start-up: $(tail -3 "$work/qel.err")"
    if owns_port "$qel_pid"; then
      started_in=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }')
      return 0
    fi
    sleep 0.005
  done
  fail "qel did not listen on port $PORT within 15 s"
}
kill_store() {
  kill -9 "$qel_pid" 2> /dev/null || true
  wait "$qel_pid" 2> /dev/null || true
  qel_pid=
}
vm_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$qel_pid/status"; }

# POSTs body file $1 $2 times, $CLIENTS at once; fails unless every answer is 204.
save_many() {
  local codes
  codes=$(seq 1 "$2" | xargs -P "$CLIENTS" -I{} curl -sS --max-time 600 -o /dev/null \
    -w '%{http_code}\n' -H 'Expect:' --data-binary "@$1" "http://127.0.0.1:$PORT/save" |
    sort | uniq -c | tr -s ' ')
  [[ $codes == " $2 204" ]] || fail "saves answered: $codes"
}

echo "s3_spool.sh: preparing files and the S3 peer..."
mkdir -p "$work/peer"
start_s3_peer "$work/peer"
s3_peer_create_bucket "$BUCKET" || fail "could not create bucket $BUCKET in the peer"
head -c $((1024 * 1024)) /dev/urandom > "$work/one.bin"
{
  printf '{"path":"%s/spool/one.bin","content":"' "$BUCKET"
  base64 -w0 "$work/one.bin"
  printf '"}'
} > "$work/one.json"
{
  printf '{"path":"%s/spool/last.bin","content":"' "$BUCKET"
  base64 -w0 "$work/one.bin"
  printf '"}'
} > "$work/last.json"
cat > "$work/save.lua" << LUA
local f = io.open("$work/one.json", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA

# --- 1. Saves/s -------------------------------------------------------------
# Prints "answered/s end-to-end/s" for binary $1 with the spool in $2.
save_rate() {
  start_store "$1" "$S3_PEER_ENDPOINT" "$2"
  local out t0 t1 requests
  t0=$EPOCHREALTIME
  out=$(wrk -t4 -c"$CLIENTS" -d"${DURATION}s" --timeout 60s -s "$work/save.lua" \
    "http://127.0.0.1:$PORT/save")
  [[ $out != *Non-2xx* && $out != *"Socket errors"* ]] || fail "wrk saw failures: $out"
  requests=$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<< "$out")
  # The last save goes in behind all others; its presign waits until S3 has it.
  [[ $(curl -sS --max-time 600 -o /dev/null -w '%{http_code}' --data-binary "@$work/last.json" \
    "http://127.0.0.1:$PORT/save") == 204 ]] || fail "the last save failed"
  local code
  for _ in $(seq 1 100); do  # each presign waits up to 30 s, then answers 503
    code=$(curl -sS --max-time 600 -o /dev/null -w '%{http_code}' \
      "http://127.0.0.1:$PORT/presign?path=$BUCKET/spool/last.bin")
    [[ $code == 503 ]] || break
  done
  [[ $code == 200 ]] || fail "the last save did not reach S3 ($code): $(tail -5 "$work/qel.err")"
  t1=$EPOCHREALTIME
  kill_store
  awk -v r="$requests" -v d="$DURATION" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%.1f %.1f\n", r / d, (r + 1) / (b - a) }'
}
if [[ -z ${SKIP_RATE:-} ]]; then  # SKIP_RATE=1: items 2 and 3 only
shm_spool=$(mktemp -d /dev/shm/qel-bench-spool-XXXXXX)
read -r spool_acked spool_e2e < <(save_rate "$QEL" "$work/spool-rate")
read -r shm_acked shm_e2e < <(save_rate "$QEL" "$shm_spool")
report_rate() {
  awk -v n="$1" -v ba="$2" -v be="$3" -v sa="$spool_acked" -v se="$spool_e2e" -v c="$CLIENTS" 'BEGIN {
  printf "Saves of 1 MiB from %d clients: spool %.1f/s answered, %.1f/s end to end; %s %.1f/s answered, %.1f/s end to end; ratio %.2f answered, %.2f end to end (target >= 0.8)\n",
    c, sa, se, n, ba, be, sa / ba, se / be }'
}
report_rate "spool on tmpfs (no disk syncs)" "$shm_acked" "$shm_e2e"
if [[ -n $BASELINE_QEL ]]; then
  read -r base_acked base_e2e < <(save_rate "$(realpath "$BASELINE_QEL")" "$work/unused-spool")
  report_rate "in-memory queue ($BASELINE_QEL)" "$base_acked" "$base_e2e"
fi
fi

# --- 2. Recovery time -------------------------------------------------------
start_store "$QEL" "$AWAY" "$work/spool-empty"
empty_start=$started_in
kill_store
start_store "$QEL" "$AWAY" "$work/spool-1000"
save_many "$work/one.json" 1000
kill_store
entries=$(find "$work/spool-1000" -maxdepth 1 -name '*.entry' | wc -l)
((entries == 1000)) || fail "the spool holds $entries entries, not 1000"
sync
start_store "$QEL" "$AWAY" "$work/spool-1000"
full_start=$started_in
kill_store
rm -rf "$work/spool-1000" "$work/spool-empty"
awk -v e="$empty_start" -v f="$full_start" 'BEGIN {
  printf "Start-up until listening: %.0f ms with 1,000 spooled saves of 1 MiB, %.0f ms with an empty spool\n", f * 1000, e * 1000 }'

# --- 3. Peak RSS while S3 is away ---------------------------------------------
start_store "$QEL" "$AWAY" "$work/spool-rss"
save_many "$work/one.json" 256
hwm_256=$(vm_kb VmHWM)
save_many "$work/one.json" 768
hwm_1024=$(vm_kb VmHWM)
save_many "$work/one.json" 1024
hwm_2048=$(vm_kb VmHWM)
rss_2048=$(vm_kb VmRSS)
spooled=$(du -sm "$work/spool-rss" | cut -f1)
kill_store
awk -v a="$hwm_256" -v b="$hwm_1024" -v c="$hwm_2048" -v r="$rss_2048" -v s="$spooled" 'BEGIN {
  printf "Peak RSS with S3 away: %.1f MB after 256 MiB of saves spooled, %.1f MB after 1 GiB, %.1f MB after 2 GiB (RSS then %.1f MB; %d MiB on disk)\n", a * 1.024 / 1000, b * 1.024 / 1000, c * 1.024 / 1000, r * 1.024 / 1000, s }'
