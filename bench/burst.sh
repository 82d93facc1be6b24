#!/usr/bin/env bash
# Bursts of saves: 16, 64 and 256 clients POST the same 12-megapixel JPEG
# (4000x3000) to /save at height 300 at once, each on its own connection.
# For each burst, on a fresh qel: the wall time from the first request to the
# last answer, saves per second, and qel's peak RSS (VmHWM) — once with the
# pixel budget at its default (2 x MAX_IMAGE_PIXELS) and once with it off
# (IMAGE_PIXEL_BUDGET=0). Every answer must be a 204 and every stored file the
# same bytes, or the run fails. BURSTS overrides the burst sizes.
# Needs: build/qel, convert, curl, cmp (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
HEIGHT=300
read -r -a BURSTS <<< "${BURSTS:-16 64 256}"

source bench/qel_process.sh
require_tools convert curl cmp base64
work=$(mktemp -d /tmp/qel-bench-burst-XXXXXX)
qel_pid=
trap cleanup EXIT

echo "making the test picture..."
convert -seed 4242 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 "$work/photo.jpg"
{
  printf '{"path":"PATH","content":"'
  base64 -w0 "$work/photo.jpg"
  printf '","properties":{"height":%d}}' "$HEIGHT"
} > "$work/body.template"

# Runs one burst of $1 saves against a fresh qel with IMAGE_PIXEL_BUDGET=$2
# (empty: the default); prints "seconds saves_per_second peak_rss_mb".
burst() {
  local n=$1 budget=$2 i t0 t1 bad
  rm -rf "$work/root" "$work/codes" && mkdir -p "$work/root" "$work/codes" "$work/bodies"
  for ((i = 0; i < n; i++)); do
    [[ -f $work/bodies/$i.json ]] || sed "s|\"PATH\"|\"burst/$i.jpg\"|" "$work/body.template" > "$work/bodies/$i.json"
  done
  if [[ -n $budget ]]; then export IMAGE_PIXEL_BUDGET=$budget; else unset IMAGE_PIXEL_BUDGET; fi
  start_qel
  local clients=()
  t0=$EPOCHREALTIME
  for ((i = 0; i < n; i++)); do
    curl -sS -o /dev/null -H 'Expect:' -H 'Content-Type: application/json' --max-time 300 \
      --data-binary "@$work/bodies/$i.json" -w '%{http_code}' \
      "http://127.0.0.1:$PORT/save" > "$work/codes/$i" 2> /dev/null &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  t1=$EPOCHREALTIME
  local hwm_kb
  hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$qel_pid/status")
  stop_qel
  bad=0
  for ((i = 0; i < n; i++)); do
    if [[ $(cat "$work/codes/$i") != 204 ]]; then bad=$((bad + 1)); continue; fi
    cmp -s "$work/root/burst/$i.jpg" "$work/alone.jpg" || bad=$((bad + 1))
  done
  if ((bad > 0)); then
    echo "burst.sh: $bad of $n saves did not answer 204 with the same stored bytes" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" -v n="$n" -v k="$hwm_kb" \
    'BEGIN { printf "%.2f %.1f %.0f\n", b - a, n / (b - a), k * 1024 / 1e6 }'
}

unset IMAGE_PIXEL_BUDGET
mkdir -p "$work/root"
start_qel  # one save alone: the bytes every save of the bursts must store
sed 's|"PATH"|"alone.jpg"|' "$work/body.template" > "$work/alone.json"
code=$(curl -sS -o /dev/null -H 'Expect:' --data-binary "@$work/alone.json" -w '%{http_code}' \
  "http://127.0.0.1:$PORT/save")
[[ $code == 204 ]] || { echo "burst.sh: a single save answered $code" >&2; exit 1; }
stop_qel
cp "$work/root/alone.jpg" "$work/alone.jpg"

declare -A result
for n in "${BURSTS[@]}"; do
  result[$n.on]=$(burst "$n" "")
  result[$n.off]=$(burst "$n" 0)
done

echo
echo "Bursts of POST /save, 4000x3000 JPEG ($(stat -c %s "$work/photo.jpg") bytes, body $(stat -c %s "$work/alone.json") bytes) to height $HEIGHT, on $(nproc) processors"
echo "(budget: IMAGE_PIXEL_BUDGET at its default, 2 x MAX_IMAGE_PIXELS; off: IMAGE_PIXEL_BUDGET=0)"
printf '%8s | %8s %8s %12s | %8s %8s %12s | %s\n' clients "wall s" saves/s "peak RSS MB" "wall s" saves/s "peak RSS MB" "saves/s budget/off"
printf '%8s | %30s | %30s |\n' "" "budget" "off"
for n in "${BURSTS[@]}"; do
  read -r w1 r1 m1 <<< "${result[$n.on]}"
  read -r w2 r2 m2 <<< "${result[$n.off]}"
  printf '%8s | %8s %8s %12s | %8s %8s %12s | %.2f\n' "$n" "$w1" "$r1" "$m1" "$w2" "$r2" "$m2" \
    "$(awk -v a="$r1" -v b="$r2" 'BEGIN { print a / b }')"
done
echo "targets: peak RSS at 256 with the budget <= 1500 MB; saves/s at 64 with the budget >= 0.9 x off"
