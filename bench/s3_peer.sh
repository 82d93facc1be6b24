# shellcheck shell=bash
# Shared by the benchmark scripts: an S3-compatible peer of our own on
# loopback, the same pair the tests run. s3rver (tests/node_modules) keeps the
# objects in a scratch folder; a front (tests/support/s3_front.py, Debian's
# python3-botocore) checks every request's Signature Version 4 and refuses a
# mismatch with 403 before it reaches s3rver. Both bind port 0 and print the
# port they got, so no other process can take a port chosen in advance.
#
#   start_s3_peer DIR   starts both, data and logs under DIR; sets
#                       S3_PEER_PORT (the front: what clients sign for),
#                       S3_DIRECT_PORT (s3rver itself, unsigned, for set-up
#                       and for reading back what was stored) and
#                       S3_PEER_ENDPOINT
#   stop_s3_peer        stops both by PID (SIGTERM, then SIGKILL after 5 s)
#   s3_peer_refusals    prints the front's log lines of requests it refused
#                       (403) or that failed (5xx)
#   s3_peer_create_bucket, s3_peer_get_object, s3_peer_delete_object
#                       straight to s3rver, unsigned: set-up and checks
#
# The keys below are the peer's own test credentials: they open nothing but
# this loopback peer. The front takes them from its environment, never from
# its command line.

S3_PEER_ACCESS_KEY=AKIDQELTEST
S3_PEER_SECRET_KEY=qel-test-secret-key
S3_PEER_REGION=us-east-1
S3_PEER_PORT=
S3_DIRECT_PORT=
S3_PEER_ENDPOINT=
s3_peer_dir=
s3rver_pid=
s3_front_pid=

_s3_peer_support="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/support" && pwd)"

# Prints N from the "listening on 127.0.0.1:N" line in file $2 written by
# process $1, waiting up to 15 s; fails if the process exits first.
_s3_peer_wait_port() {
  local pid=$1 out=$2 port
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$out" 2> /dev/null | head -n 1)
    if [[ -n $port ]]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_s3_peer() {
  s3_peer_dir=$1
  local node=/usr/bin/node python=/usr/bin/python3
  [[ -x $node ]] || node=$(command -v node || true)
  if [[ -z $node || ! -x $python ]]; then
    echo "${0##*/}: the S3 peer needs node and /usr/bin/python3 (scripts/install-deps.sh)" >&2
    return 1
  fi
  if [[ ! -d $_s3_peer_support/../node_modules/s3rver ]]; then
    echo "${0##*/}: s3rver is not installed in tests/node_modules (scripts/install-deps.sh)" >&2
    return 1
  fi
  mkdir -p "$s3_peer_dir/data"
  : > "$s3_peer_dir/requests.tsv"

  env -i PATH=/usr/bin:/bin HOME="$s3_peer_dir" \
    "$node" "$_s3_peer_support/s3rver_main.js" 0 "$s3_peer_dir/data" "$S3_PEER_ACCESS_KEY" \
    > "$s3_peer_dir/s3rver.out" 2> "$s3_peer_dir/s3rver.err" &
  s3rver_pid=$!
  if ! S3_DIRECT_PORT=$(_s3_peer_wait_port "$s3rver_pid" "$s3_peer_dir/s3rver.out"); then
    echo "${0##*/}: s3rver did not start:" >&2
    cat "$s3_peer_dir/s3rver.err" >&2
    return 1
  fi

  (
    # A clean environment; the keys exported, not passed as arguments, so the
    # secret stays out of every command line.
    while read -r name; do unset "$name" 2> /dev/null || true; done < <(compgen -e)
    export PATH=/usr/bin:/bin HOME="$s3_peer_dir" PYTHONDONTWRITEBYTECODE=1 \
      QEL_FRONT_PORT=0 QEL_FRONT_UPSTREAM_PORT="$S3_DIRECT_PORT" \
      QEL_FRONT_LOG="$s3_peer_dir/requests.tsv" QEL_FRONT_REGION="$S3_PEER_REGION" \
      QEL_FRONT_ACCESS_KEY="$S3_PEER_ACCESS_KEY" QEL_FRONT_SECRET_KEY="$S3_PEER_SECRET_KEY"
    exec "$python" "$_s3_peer_support/s3_front.py"
  ) > "$s3_peer_dir/front.out" 2> "$s3_peer_dir/front.err" &
  s3_front_pid=$!
  if ! S3_PEER_PORT=$(_s3_peer_wait_port "$s3_front_pid" "$s3_peer_dir/front.out"); then
    echo "${0##*/}: the signature-checking front did not start:" >&2
    cat "$s3_peer_dir/front.err" >&2
    return 1
  fi
  S3_PEER_ENDPOINT="http://127.0.0.1:$S3_PEER_PORT"
}

_s3_peer_stop_one() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -CONT "$pid" 2> /dev/null || true  # a benchmark may have paused it
  kill "$pid" 2> /dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

stop_s3_peer() {
  _s3_peer_stop_one "$s3_front_pid"
  _s3_peer_stop_one "$s3rver_pid"
  s3_front_pid=
  s3rver_pid=
}

s3_peer_refusals() {
  awk -F'\t' '$7 == 403 || $7 >= 500' "$s3_peer_dir/requests.tsv"
}

# Straight to s3rver, unsigned: PUT creates bucket $1.
s3_peer_create_bucket() {
  [[ $(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X PUT \
    "http://127.0.0.1:$S3_DIRECT_PORT/$1") == 200 ]]
}

# Straight to s3rver, unsigned: object $1 ("bucket/key", URL-safe) into file $2.
s3_peer_get_object() {
  [[ $(curl -sS --max-time 60 -o "$2" -w '%{http_code}' \
    "http://127.0.0.1:$S3_DIRECT_PORT/$1") == 200 ]]
}

# Straight to s3rver, unsigned: deletes object $1.
s3_peer_delete_object() {
  [[ $(curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -X DELETE \
    "http://127.0.0.1:$S3_DIRECT_PORT/$1") == 204 ]]
}
