# Shared by the S3 and Redis benchmarks: a qel of our own on PORT with a
# chosen profile against the S3 peer of bench/s3_peer.sh, presign answers
# checked, and wrk runs over bench/s3_paths.lua. Expects QEL, PORT, work,
# qel_pid, THREADS, CONNECTIONS, DURATION, PATHS_LUA and a fail function from
# the caller, with bench/qel_process.sh and bench/s3_peer.sh sourced.

# Starts qel with PROFILE=$1 in a clean environment (nothing of the caller's
# AWS set-up) and in the scratch folder (no .env of the checkout); with "s3"
# in the profile it uses the S3 peer, with "redis" the Redis at QEL_REDIS_URL.
start_qel_profile() {
  wait_port_free
  local qel=$QEL redis_url=${QEL_REDIS_URL:-}
  (
    cd "$work"
    while read -r name; do unset "$name" 2> /dev/null || true; done < <(compgen -e)
    export PATH=/usr/bin:/bin HOME="$work" PROFILE="$1" UPLOAD_PATH="$work/root" \
      LISTEN_ADDR="127.0.0.1:$PORT"
    if [[ $1 == *redis* ]]; then
      export REDIS_URL="$redis_url"
    fi
    if [[ $1 == *s3* ]]; then
      export AWS_ENDPOINT_URL_S3="$S3_PEER_ENDPOINT" AWS_REGION_NAME="$S3_PEER_REGION" \
        AWS_ACCESS_KEY_ID="$S3_PEER_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3_PEER_SECRET_KEY" \
        AWS_EC2_METADATA_DISABLED=true
    fi
    exec "$qel"
  ) > /dev/null 2> "$work/qel.err" &
  qel_pid=$!
  for _ in $(seq 1 200); do
    if ! kill -0 "$qel_pid" 2> /dev/null; then
      cat "$work/qel.err" >&2
      qel_pid=
      fail "qel exited at start-up"
    fi
    owns_port "$qel_pid" && return 0
    sleep 0.05
  done
  fail "qel did not listen on port $PORT within 10 s"
}

vm_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$qel_pid/status"; }

# GET /presign?path=$1 must answer 200 with a JSON string holding a presigned
# URL of the peer for that path; prints the URL, decoded.
presign_url() {
  local answer code body url
  answer=$(curl -sS --max-time 60 -w '\n%{http_code}' "http://127.0.0.1:$PORT/presign?path=$1")
  code=${answer##*$'\n'}
  body=${answer%$'\n'*}
  [[ $code == 200 ]] || fail "GET /presign?path=$1 answered $code"
  # The JSON string escapes each "&" as \u0026; a presigned URL holds no
  # other character that JSON escapes.
  local json_string='^"([^"\\]|\\u0026)*"$'
  [[ $body =~ $json_string ]] || fail "GET /presign?path=$1 gave no JSON string: $body"
  url=${body:1:${#body}-2}
  url=${url//\\u0026/\&}
  [[ $url == "$S3_PEER_ENDPOINT/$1?"*X-Amz-Signature=* ]] ||
    fail "GET /presign?path=$1 gave a URL of something else: $url"
  echo "$url"
}

# Fetches presigned URL $1 through the front into file $2; fails unless 200.
fetch_presigned() {
  [[ $(curl -sS --max-time 60 -o "$2" -w '%{http_code}' "$1") == 200 ]] ||
    fail "the front refused presigned URL $1"
}

# wrk over the targets of bench/s3_paths.lua ($1: template, $2: count or
# "new"); prints requests/s; fails on any answer but 2xx or on socket errors.
wrk_rps() {
  local out
  out=$(timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
    -s "$PATHS_LUA" "http://127.0.0.1:$PORT" -- "$1" "$2") || fail "wrk failed: $out"
  if grep -q 'Non-2xx' <<< "$out"; then fail "wrk saw answers other than 2xx for $1: $out"; fi
  if grep -q 'Socket errors' <<< "$out"; then fail "wrk saw socket errors for $1: $out"; fi
  awk '/^Requests\/sec:/ { print $2 }' <<< "$out"
}

