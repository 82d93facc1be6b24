#!/usr/bin/env bash
# Slow-loris: CONNECTIONS (2,000) connections each trickle one header byte a
# second, while a normal client GETs a small file on fresh connections, three
# a second. Prints the normal GETs' latency while all trickle (each must stay
# under 100 ms), how many trickling connections the head time limit
# (HTTP_READ_HEADER_TIMEOUT=HEAD_TIMEOUT) cut off, and qel's memory. Bounded:
# the trickle lasts DURATION seconds; everything stays on loopback.
# Needs: build/qel (make build) and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
CONNECTIONS=${CONNECTIONS:-2000}
DURATION=${DURATION:-15}
HEAD_TIMEOUT=${HEAD_TIMEOUT:-60}  # set below DURATION to see them cut off
PYTHON=/usr/bin/python3

. bench/qel_process.sh
work=$(mktemp -d /tmp/qel-slowloris-XXXXXX)
qel_pid=
trap cleanup EXIT
require_tools "$PYTHON"

# Both sides need a descriptor per connection.
ulimit -n "$(( CONNECTIONS * 2 + 256 ))" 2> /dev/null || ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > CONNECTIONS + 64 )) || { echo "$me: ulimit -n $(ulimit -n) is too low" >&2; exit 1; }

mkdir -p "$work/root"
head -c 1024 /dev/urandom > "$work/root/small.bin"
export HTTP_READ_HEADER_TIMEOUT=$HEAD_TIMEOUT
start_qel

rss() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$qel_pid/status"; }
echo "slowloris: qel idle: VmRSS $(rss VmRSS) KiB"

"$PYTHON" - "$PORT" "$CONNECTIONS" "$DURATION" "$qel_pid" <<'PY'
import socket, sys, time

port, count, duration, pid = (int(a) for a in sys.argv[1:5])
head = b"GET /get?path=small.bin HTTP/1.1\r\nHost: slow\r\nX-Trickle: " + b"a" * 4096
normal = b"GET /get?path=small.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1

def timed_get():
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(normal)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    took = (time.monotonic() - start) * 1000
    if not data.startswith(b"HTTP/1.1 200 "):
        sys.exit("slowloris: the normal GET was not answered 200")
    return took

slow = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    slow.append(s)
# The clock starts once qel serves them all (a thread each), so that the
# timed GETs meet the steady state, not the burst of accepts.
settle = time.monotonic() + 10
while status("Threads") < count + 1 and time.monotonic() < settle:
    time.sleep(0.01)
opened = time.monotonic()
print(f"slowloris: {len(slow)} trickling connections open, qel has {status('Threads')} threads")

latencies, cut_latencies, open_counts, peak = [], [], [], 0
sent = 0
deadline = opened + duration
while time.monotonic() < deadline:
    tick = time.monotonic()
    alive = 0
    for s in slow:
        if s.fileno() < 0:
            continue
        try:
            s.send(head[sent:sent + 1])
            alive += 1
        except (BlockingIOError, InterruptedError):
            alive += 1
        except OSError:
            s.close()  # cut off by the server
    sent += 1
    open_counts.append(alive)
    # While all trickle, the GETs meet the steady state; from the first cut on,
    # they meet 2,000 connections ending at once (counted apart).
    steady = alive == count
    got = [timed_get() for _ in range(3)]
    (latencies if steady else cut_latencies).extend(got)
    if "SLOWLORIS_TRACE" in __import__("os").environ:
        print(f"  t={tick - opened:4.1f}s open={alive} get=" + ",".join(f"{g:.2f}" for g in got) +
              f" ms threads={status('Threads')}")
    peak = max(peak, status("VmRSS"))
    time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))

cut = count - open_counts[-1]
if not latencies:
    sys.exit("slowloris: no GET was timed while every connection trickled")
latencies.sort()
print(f"slowloris: {len(latencies)} normal GETs beside {count} trickling connections:"
      f" median {latencies[len(latencies) // 2]:.2f} ms, max {latencies[-1]:.2f} ms")
if cut_latencies:
    print(f"slowloris: {len(cut_latencies)} normal GETs while they were being cut off:"
          f" max {max(cut_latencies):.2f} ms")
print(f"slowloris: trickling connections still open after {duration}s: {open_counts[-1]}"
      f" (cut off by the head time limit: {cut})")
print(f"slowloris: qel VmRSS peak while trickling {peak} KiB, VmHWM {status('VmHWM')} KiB,"
      f" threads {status('Threads')}")
for s in slow:
    s.close()
if latencies[-1] >= 100:
    sys.exit("slowloris: a normal GET took 100 ms or more")
PY
echo "slowloris: qel after: VmRSS $(rss VmRSS) KiB"
