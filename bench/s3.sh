#!/usr/bin/env bash
# The S3 store (PROFILE=legacy,s3) against an S3-compatible peer of our own on
# loopback (bench/s3_peer.sh: s3rver behind the front that checks every
# Signature Version 4 with botocore), with the in-memory URL cache:
#   1. GET /presign of a few paths already in the URL cache, against GET /get
#      of 1 KiB files from a qel with the local folder store (PROFILE=legacy),
#      the two run in turn on port 5201 with the same wrk settings and the
#      same request script; target: a ratio of at least 0.9.
#   2. GET /presign of a path no request used before, every request (the
#      signing cost, all cores); target: at least 50,000 requests/s.
#   3. 20 saves of 8 MiB random files end to end: POST /save of each base64
#      body, then a presign of the last path, which waits until the worker
#      has stored them all; against curl PUTting the same 20 files straight to
#      the peer through the same front (--aws-sigv4); target: at least 0.9.
#   4. Peak RSS (VmHWM) of a fresh qel holding 21 saves of 8 MiB (one in
#      progress, 20 queued; the peer paused meanwhile), against those bytes;
#      target: below 2.
# Every answer is checked before anything is timed: presign answers 200 with
# the URL as a JSON string and that URL fetches the object through the front,
# saves answer 204, and afterwards the peer holds exactly the bytes sent.
# Figures are medians of RUNS runs (default 3); MB here is 10^6 bytes.
# Needs: build/qel, wrk (with its Lua), curl, node and python3-botocore with
# tests/node_modules (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=$(realpath "${QEL:-build/qel}")
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
WARM_PATHS=8
FILES=20                    # saves timed in item 3
HELD=21                     # saves in flight in item 4
FILE_BYTES=$((8 * 1024 * 1024))
PART_BYTES=$((5 * 1024 * 1024))  # the multipart part size of the S3 store
BUCKET=bench
PATHS_LUA=bench/s3_paths.lua

source bench/qel_process.sh
source bench/s3_peer.sh
source bench/qel_s3.sh
require_tools wrk curl base64 cmp sha256sum timeout realpath
work=$(mktemp -d /tmp/qel-bench-s3-XXXXXX)
qel_pid=
cleanup() {
  stop_qel
  stop_s3_peer
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# The peer must hold file $2 as object $1; then the object is deleted, so that
# the next run cannot pass on what this one stored.
check_and_delete() {
  s3_peer_get_object "$1" "$work/back.bin" || fail "the peer holds no $1"
  cmp -s "$2" "$work/back.bin" || fail "the peer's $1 differs from the bytes sent"
  s3_peer_delete_object "$1" || fail "could not delete $1 from the peer"
}

# Runs curl over config file $1 (one operation per line group), prints the
# answers' status codes, one a line.
curl_config() { curl -sS --max-time 120 -K "$1"; }

# Milliseconds that command "$@" takes.
ms_of() {
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

# --- Set-up -----------------------------------------------------------------
echo "s3.sh: preparing files and the S3 peer..."
mkdir -p "$work/root" "$work/src" "$work/body" "$work/peer"
umask 077
start_s3_peer "$work/peer"
s3_peer_create_bucket "$BUCKET" || fail "could not create bucket $BUCKET in the peer"

for i in $(seq 1 "$WARM_PATHS"); do
  head -c 1024 /dev/urandom > "$work/root/warm-$i.bin"
  [[ $(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -T "$work/root/warm-$i.bin" \
    "http://127.0.0.1:$S3_DIRECT_PORT/$BUCKET/warm/$i.bin") == 200 ]] || fail "could not put warm/$i.bin"
done

# Appends the curl operation on stdin to config file $1.
add_op() {
  if [[ -s $1 ]]; then echo next >> "$1"; fi
  cat >> "$1"
}
# The keys for curl, in config files only we can read.
{
  printf 'silent\nshow-error\n'
  printf 'user = "%s:%s"\n' "$S3_PEER_ACCESS_KEY" "$S3_PEER_SECRET_KEY"
  printf 'aws-sigv4 = "aws:amz:%s:s3"\n' "$S3_PEER_REGION"
} > "$work/keys.conf"
: > "$work/save.conf" && : > "$work/hold.conf" && : > "$work/put.conf"
for i in $(seq -w 1 "$HELD"); do
  head -c "$FILE_BYTES" /dev/urandom > "$work/src/$i.bin"
  {
    printf '{"path":"%s/save/%s.bin","content":"' "$BUCKET" "$i"
    base64 -w0 "$work/src/$i.bin"
    printf '"}'
  } > "$work/body/$i.json"
  save_op=$(printf 'silent\nshow-error\nheader = "Expect:"\nheader = "Content-Type: application/json"\n'
    printf 'data-binary = "@%s"\nurl = "http://127.0.0.1:%s/save"\n' "$work/body/$i.json" "$PORT"
    printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n')
  add_op "$work/hold.conf" <<< "$save_op"
  if ((10#$i <= FILES)); then
    add_op "$work/save.conf" <<< "$save_op"
    {
      cat "$work/keys.conf"
      # curl 7.88 neither hashes the body itself (S3 wants the real hash) nor
      # may drop its "Expect: 100-continue" (it would sign the empty header).
      printf 'header = "x-amz-content-sha256: %s"\n' \
        "$(sha256sum < "$work/src/$i.bin" | cut -d' ' -f1)"
      printf 'upload-file = "%s"\nurl = "%s/%s/curl/%s.bin"\n' "$work/src/$i.bin" \
        "$S3_PEER_ENDPOINT" "$BUCKET" "$i"
      printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
    } | add_op "$work/put.conf"
    # The parts qel sends for 8 MiB: 5 MiB and the rest.
    head -c "$PART_BYTES" "$work/src/$i.bin" > "$work/src/$i.part1"
    tail -c +$((PART_BYTES + 1)) "$work/src/$i.bin" > "$work/src/$i.part2"
    for n in 1 2; do sha256sum < "$work/src/$i.part$n" | cut -d' ' -f1 > "$work/src/$i.part$n.sha"; done
  fi
done
empty_sha=$(sha256sum < /dev/null | cut -d' ' -f1)
last=$(printf '%02d' "$FILES")
body_bytes=$(stat -c %s "$work/body/01.json")
expect_codes() {  # $1: code, $2: count; stdin: codes
  local codes
  codes=$(tr -d '\r')
  [[ $(grep -c "^$1\$" <<< "$codes") == "$2" && $(wc -l <<< "$codes") == "$2" ]] ||
    fail "expected $2 answers $1, got: $(tr '\n' ' ' <<< "$codes")"
}

# Stores file $1 as object $2 with the requests qel makes for it: create a
# multipart upload, send both parts at once, complete it.
curl_multipart() {
  local src=$1 url="$S3_PEER_ENDPOINT/$2" answer upload_id n
  answer=$(curl -sS --max-time 60 -K "$work/keys.conf" -H "x-amz-content-sha256: $empty_sha" \
    -X POST "$url?uploads=")
  upload_id=$(sed -n 's:.*<UploadId>\([0-9a-zA-Z._-]*\)</UploadId>.*:\1:p' <<< "$answer")
  [[ -n $upload_id ]] || fail "CreateMultipartUpload of $2 failed: $answer"
  : > "$work/parts.conf"
  for n in 1 2; do
    {
      cat "$work/keys.conf"
      printf 'header = "x-amz-content-sha256: %s"\n' "$(< "$src.part$n.sha")"
      printf 'upload-file = "%s"\nurl = "%s?partNumber=%d&uploadId=%s"\n' "$src.part$n" "$url" "$n" "$upload_id"
      printf 'output = "/dev/null"\nwrite-out = "%d %%{http_code} %%header{etag}\\n"\n' "$n"
    } | add_op "$work/parts.conf"
  done
  curl -sS --no-progress-meter --max-time 60 -Z -K "$work/parts.conf" | tr -d '\r' | sort > "$work/parts.out"
  [[ $(awk '$2 == 200 && $3 != ""' "$work/parts.out" | wc -l) == 2 ]] ||
    fail "UploadPart of $2 failed: $(< "$work/parts.out")"
  {
    printf '<CompleteMultipartUpload>'
    while read -r n _ etag; do
      printf '<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>' "$n" "$etag"
    done < "$work/parts.out"
    printf '</CompleteMultipartUpload>'
  } > "$work/complete.xml"
  answer=$(curl -sS --max-time 60 -K "$work/keys.conf" --data-binary "@$work/complete.xml" \
    -H "x-amz-content-sha256: $(sha256sum < "$work/complete.xml" | cut -d' ' -f1)" \
    -w '\n%{http_code}' "$url?uploadId=$upload_id")
  [[ ${answer##*$'\n'} == 200 && $answer == *"<CompleteMultipartUploadResult"* ]] ||
    fail "CompleteMultipartUpload of $2 failed: $answer"
}
curl_multipart_all() {
  local i
  for i in $(seq -w 1 "$FILES"); do curl_multipart "$work/src/$i" "$BUCKET/multipart/$i.bin"; done
}

# --- 1 and 2: presign against GET /get ---------------------------------------
echo "s3.sh: presign and GET /get, $RUNS runs of ${DURATION}s each..."
: > "$work/t.get" && : > "$work/t.warm" && : > "$work/t.new"
for _ in $(seq 1 "$RUNS"); do
  start_qel_profile legacy
  for i in $(seq 1 "$WARM_PATHS"); do
    [[ $(curl -sS --max-time 10 -o "$work/got.bin" -w '%{http_code}' \
      "http://127.0.0.1:$PORT/get?path=warm-$i.bin") == 200 ]] || fail "GET /get of warm-$i.bin failed"
    cmp -s "$work/got.bin" "$work/root/warm-$i.bin" || fail "GET /get of warm-$i.bin: wrong bytes"
  done
  wrk_rps "/get?path=warm-%s.bin" "$WARM_PATHS" >> "$work/t.get"
  stop_qel

  start_qel_profile legacy,s3
  for i in $(seq 1 "$WARM_PATHS"); do
    url=$(presign_url "$BUCKET/warm/$i.bin")
    fetch_presigned "$url" "$work/got.bin"
    cmp -s "$work/got.bin" "$work/root/warm-$i.bin" || fail "presigned $url: wrong bytes"
    [[ $(presign_url "$BUCKET/warm/$i.bin") == "$url" ]] || fail "a second presign of $i was not cached"
  done
  wrk_rps "/presign?path=$BUCKET/warm/%s.bin" "$WARM_PATHS" >> "$work/t.warm"
  # A new path's URL must be signed right although no object is there yet:
  # the front checks the signature before s3rver says "no such key".
  url=$(presign_url "$BUCKET/new/check.bin")
  [[ $(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$url") == 404 ]] ||
    fail "the front refused the presigned URL of a new path: $url"
  wrk_rps "/presign?path=$BUCKET/new/%s.bin" new >> "$work/t.new"
  stop_qel
done
get_rps=$(median < "$work/t.get")
warm_rps=$(median < "$work/t.warm")
new_rps=$(median < "$work/t.new")

# --- 3: save throughput against curl -----------------------------------------
echo "s3.sh: $FILES saves of 8 MiB against curl, $RUNS runs..."
saves_and_wait() {
  curl_config "$work/save.conf" | expect_codes 204 "$FILES"
  presign_url "$BUCKET/save/$last.bin" > /dev/null
}
: > "$work/t.save" && : > "$work/t.put" && : > "$work/t.multipart"
start_qel_profile legacy,s3
for _ in $(seq 1 "$RUNS"); do
  ms_of saves_and_wait >> "$work/t.save"
  for i in $(seq -w 1 "$FILES"); do check_and_delete "$BUCKET/save/$i.bin" "$work/src/$i.bin"; done
  ms_of curl_config "$work/put.conf" > "$work/put.out"
  head -n "$FILES" "$work/put.out" | expect_codes 200 "$FILES"
  tail -n 1 "$work/put.out" >> "$work/t.put"
  for i in $(seq -w 1 "$FILES"); do check_and_delete "$BUCKET/curl/$i.bin" "$work/src/$i.bin"; done
  ms_of curl_multipart_all >> "$work/t.multipart"
  for i in $(seq -w 1 "$FILES"); do check_and_delete "$BUCKET/multipart/$i.bin" "$work/src/$i.bin"; done
done
stop_qel
save_ms=$(median < "$work/t.save")
put_ms=$(median < "$work/t.put")
multipart_ms=$(median < "$work/t.multipart")

# --- 4: peak RSS with the queue full -----------------------------------------
echo "s3.sh: peak RSS with $HELD saves of 8 MiB in flight..."
start_qel_profile legacy,s3
hwm_idle=$(vm_kb VmHWM)
kill -STOP "$s3_front_pid"  # the worker's first transfer stalls, the rest queue up
curl_config "$work/hold.conf" | expect_codes 204 "$HELD" || {
  kill -CONT "$s3_front_pid"
  exit 1
}
sleep 0.5
hwm_full=$(vm_kb VmHWM)
rss_full=$(vm_kb VmRSS)
kill -CONT "$s3_front_pid"
presign_url "$BUCKET/save/$HELD.bin" > /dev/null
hwm_drained=$(vm_kb VmHWM)
stop_qel
for i in $(seq -w 1 "$HELD"); do check_and_delete "$BUCKET/save/$i.bin" "$work/src/$i.bin"; done

refused=$(s3_peer_refusals)
[[ -z $refused ]] || fail "the front refused or failed requests:"$'\n'"$refused"

# --- Report ------------------------------------------------------------------
echo
echo "S3 store against s3rver behind the signature-checking front, all on loopback ($(nproc) cores)"
echo "wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, bench/s3_paths.lua; median of $RUNS runs"
awk -v g="$get_rps" -v w="$warm_rps" -v n="$new_rps" -v k="$WARM_PATHS" 'BEGIN {
  printf "  %-46s %10.0f req/s\n", "GET /get, " k " local 1 KiB files (PROFILE=legacy)", g
  printf "  %-46s %10.0f req/s\n", "GET /presign, " k " cached paths", w
  printf "  %-46s %10.2f  (target >= 0.9: %s)\n", "  ratio presign / get", w / g, (w / g >= 0.9) ? "ok" : "MISSED"
  printf "  %-46s %10.0f req/s  (target >= 50000: %s)\n", "GET /presign, a new path every request", n,
    (n >= 50000) ? "ok" : "MISSED"
}'
awk -v s="$save_ms" -v p="$put_ms" -v m="$multipart_ms" -v f="$FILES" -v b="$FILE_BYTES" -v j="$body_bytes" 'BEGIN {
  s /= 1000; p /= 1000; m /= 1000
  mb = f * b / 1e6
  printf "%d saves of 8 MiB (%.1f MB of file bytes; JSON bodies of %d bytes), MB/s of file bytes, median of runs:\n", f, mb, j
  printf "  %-46s %10.1f MB/s  (%.2f s)\n", "qel: POST /save each, presign of the last", mb / s, s
  printf "  %-46s %10.1f MB/s  (%.2f s)\n", "curl --aws-sigv4 PUT of each to the front", mb / p, p
  printf "  %-46s %10.2f  (target >= 0.9: %s)\n", "  ratio qel / curl", p / s, (p / s >= 0.9) ? "ok" : "MISSED"
  printf "  %-46s %10.1f MB/s  (%.2f s)\n", "curl, the requests qel makes (2 parts at once)", mb / m, m
  printf "  %-46s %10.2f\n", "  ratio qel / curl with those requests", m / s
}'
awk -v i="$hwm_idle" -v h="$hwm_full" -v r="$rss_full" -v d="$hwm_drained" -v n="$HELD" -v b="$FILE_BYTES" 'BEGIN {
  held = n * b
  printf "Peak RSS (VmHWM) of a fresh qel: %.1f MB idle; %.1f MB with %d saves of 8 MiB in flight (%.1f MB held; RSS %.1f MB);\n",
    i * 1024 / 1e6, h * 1024 / 1e6, n, held / 1e6, r * 1024 / 1e6
  printf "  %.1f MB after the queue drained\n", d * 1024 / 1e6
  printf "  %-46s %10.2f  (target < 2: %s)\n", "ratio VmHWM / bytes held", h * 1024 / held, (h * 1024 / held < 2) ? "ok" : "MISSED"
  printf "  %-46s %10.2f\n", "ratio VmHWM after draining / bytes held", d * 1024 / held
}'
echo "Every answer checked: presigned URLs fetch the objects through the front; the peer held the bytes sent."
