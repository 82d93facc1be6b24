# Shared by the benchmark scripts: start and stop one qel of our own on PORT
# (a free loopback port unless the caller sets one), making sure the socket
# we talk to is really ours. Expects QEL, then work (a scratch folder) and
# qel_pid, to be set by the caller.

me=${0##*/}

# Ends the benchmark with a message on standard error.
fail() {
  echo "$me: $*" >&2
  exit 1
}

# A loopback port that nothing listens on, as the kernel hands them out.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
[[ -n ${PORT:-} ]] || PORT=$(free_port)

# Fails unless every named command is on PATH and qel is built.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$me: $tool not found" >&2; exit 1; }
  done
  [[ -x $QEL ]] || { echo "$me: $QEL not built" >&2; exit 1; }
}

cleanup() {
  stop_qel
  rm -rf "$work"
}

stop_qel() {
  if [[ -n $qel_pid ]]; then
    kill "$qel_pid" 2> /dev/null || true
    wait "$qel_pid" 2> /dev/null || true
    qel_pid=
  fi
}

# Inodes of the sockets listening on PORT (IPv4 and IPv6), from /proc/net.
listen_inodes() {
  awk -v p=":$(printf '%04X' "$PORT")" \
    '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' /proc/net/tcp /proc/net/tcp6 2> /dev/null
}

# True when process $1 holds the listening socket on PORT.
owns_port() {
  local ino
  for ino in $(listen_inodes); do
    if find "/proc/$1/fd" -maxdepth 1 -lname "socket:\[$ino\]" 2> /dev/null | grep -q .; then return 0; fi
  done
  return 1
}

wait_port_free() {
  for _ in $(seq 1 60); do
    [[ -z $(listen_inodes) ]] && return 0
    sleep 0.5
  done
  echo "$me: port $PORT is still in use after 30 s; stop what listens there and retry" >&2
  exit 1
}

start_qel() {
  wait_port_free
  PROFILE=legacy UPLOAD_PATH="$work/root" LISTEN_ADDR="127.0.0.1:$PORT" "$QEL" > "${QEL_STDOUT:-$work/qel.out}" 2> "$work/qel.err" &
  qel_pid=$!
  for _ in $(seq 1 200); do
    if ! kill -0 "$qel_pid" 2> /dev/null; then
      echo "$me: qel exited at start-up:" >&2
      cat "$work/qel.err" >&2
      qel_pid=
      exit 1
    fi
    owns_port "$qel_pid" && return 0
    sleep 0.05
  done
  echo "$me: qel did not listen on port $PORT within 10 s" >&2
  exit 1
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.1f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
