#!/usr/bin/env bash
# End-to-end resize cost of POST /save with a height against ImageMagick, libvips
# and a plain libjpeg-turbo decode+encode (djpeg | cjpeg) on the same pictures:
# a 4000x3000 photo-like JPEG and a 2000x1500 PNG with varying alpha, both
# scaled to height 300. Each figure is the median of RUNS runs (default 7), the
# tools taking turns within a run. Then build/bench_jpeg_encode, when built.
# Needs: build/qel, convert, vips, djpeg, cjpeg, curl (scripts/install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
JPEG_BENCH=build/bench_jpeg_encode
PORT=5201
RUNS=${RUNS:-7}
HEIGHT=300

source bench/qel_process.sh
require_tools convert identify vips djpeg cjpeg curl base64
work=$(mktemp -d /tmp/qel-bench-resize-XXXXXX)
qel_pid=
trap cleanup EXIT
# Runs a command, prints its wall time in ms.
time_ms() {
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

# POSTs body file $1 to /save, prints curl's total time in ms; fails unless 204.
save_ms() {
  local out code secs
  out=$(curl -sS -o /dev/null -H 'Expect:' -H 'Content-Type: application/json' \
    --data-binary "@$1" -w '%{http_code} %{time_total}' "http://127.0.0.1:$PORT/save")
  read -r code secs <<< "$out"
  if [[ $code != 204 ]]; then
    echo "resize.sh: POST /save answered $code" >&2
    exit 1
  fi
  awk -v s="$secs" 'BEGIN { printf "%.1f\n", s * 1000 }'
}

make_body() {  # source, stored path, body file
  {
    printf '{"path":"%s","content":"' "$2"
    base64 -w0 "$1"
    printf '","properties":{"height":%d}}' "$HEIGHT"
  } > "$3"
}

djpeg_cjpeg() { djpeg "$1" | cjpeg -quality 75 > "$2"; }

mkdir -p "$work/root"
echo "making test pictures..."
convert -seed 4242 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 "$work/photo.jpg"
convert -seed 1717 -size 2000x1500 plasma:fractal \
  \( -size 2000x1500 -seed 99 plasma:black-white -colorspace Gray -blur 0x4 \) \
  -alpha off -compose CopyOpacity -composite PNG32:"$work/alpha.png"
alpha_range=$(identify -format '%[fx:minima.a*255]..%[fx:maxima.a*255]' "$work/alpha.png")
make_body "$work/photo.jpg" photo.jpg "$work/photo.body"
make_body "$work/alpha.png" alpha.png "$work/alpha.body"

start_qel

# name  source  body  stored file  output suffix  vips scale
cases=(
  "photo $work/photo.jpg $work/photo.body $work/root/photo.jpg jpg $(awk -v h=$HEIGHT 'BEGIN { print h / 3000 }')"
  "alpha $work/alpha.png $work/alpha.body $work/root/alpha.png png $(awk -v h=$HEIGHT 'BEGIN { print h / 1500 }')"
)

declare -A med
for c in "${cases[@]}"; do
  read -r name src body stored ext scale <<< "$c"
  im_out="$work/im.$ext" vips_out="$work/vips.$ext" vips_opts=
  im_opts=()
  if [[ $ext == jpg ]]; then im_opts=(-quality 75 -sampling-factor 2x2) vips_opts="[Q=75]"; fi
  run_im() { convert "$src" -filter Gaussian -resize "x$HEIGHT" "${im_opts[@]}" "$im_out"; }
  run_vips() { vips resize "$src" "$vips_out$vips_opts" "$scale"; }

  # One untimed round warms the page cache and the programs.
  save_ms "$body" > /dev/null
  run_im
  run_vips
  if [[ $ext == jpg ]]; then djpeg_cjpeg "$src" "$work/dc.jpg"; fi
  qel_dims=$(identify -format '%wx%h' "$stored")

  : > "$work/t.qel" && : > "$work/t.im" && : > "$work/t.vips" && : > "$work/t.dc"
  for _ in $(seq 1 "$RUNS"); do
    save_ms "$body" >> "$work/t.qel"
    time_ms run_im >> "$work/t.im"
    time_ms run_vips >> "$work/t.vips"
    if [[ $ext == jpg ]]; then time_ms djpeg_cjpeg "$src" "$work/dc.jpg" >> "$work/t.dc"; fi
  done
  med[$name.qel]=$(median < "$work/t.qel")
  med[$name.im]=$(median < "$work/t.im")
  med[$name.vips]=$(median < "$work/t.vips")
  med[$name.dc]=$([[ -s $work/t.dc ]] && median < "$work/t.dc" || echo -)
  med[$name.dims]=$qel_dims/$(identify -format '%wx%h' "$im_out")/$(identify -format '%wx%h' "$vips_out")
done

kill "$qel_pid"
wait "$qel_pid" 2> /dev/null || true
qel_pid=

echo
echo "Resize to height $HEIGHT, wall time in ms, median of $RUNS runs"
echo "  photo: 4000x3000 JPEG (q90, $(stat -c %s "$work/photo.jpg") bytes, body $(stat -c %s "$work/photo.body") bytes)"
echo "  alpha: 2000x1500 RGBA PNG (alpha $alpha_range, $(stat -c %s "$work/alpha.png") bytes, body $(stat -c %s "$work/alpha.body") bytes)"
echo "  qel = POST /save through curl (time_total); ImageMagick = convert -filter Gaussian -resize x$HEIGHT"
echo "  (JPEG out q75 4:2:0); vips = vips resize by scale (lanczos3, JPEG out Q=75); djpeg|cjpeg -quality 75 = no resize"
echo
printf '%-6s %10s %12s %10s %12s   %s\n' image qel ImageMagick vips "djpeg|cjpeg" "output qel/IM/vips"
for name in photo alpha; do
  printf '%-6s %10s %12s %10s %12s   %s\n' "$name" "${med[$name.qel]}" "${med[$name.im]}" \
    "${med[$name.vips]}" "${med[$name.dc]}" "${med[$name.dims]}"
done
echo
printf '%-6s %22s %10s %30s\n' image "qel/ImageMagick" qel/vips "qel/(djpeg+cjpeg)"
printf '%-6s %22s %10s %30s\n' "" "(target <= 0.5)" "" "(target <= 1.2)"
for name in photo alpha; do
  awk -v n="$name" -v q="${med[$name.qel]}" -v i="${med[$name.im]}" -v v="${med[$name.vips]}" \
    -v d="${med[$name.dc]}" 'BEGIN {
      verdict = (q / i <= 0.5) ? "ok" : "MISSED"
      dc = "-"
      if (d != "-") dc = sprintf("%.2f %s", q / d, (q / d <= 1.2) ? "ok" : "MISSED")
      printf "%-6s %22s %10.2f %30s\n", n, sprintf("%.2f %s", q / i, verdict), q / v, dc
    }'
done

if [[ -x $JPEG_BENCH ]]; then
  echo
  echo "$JPEG_BENCH:"
  "$JPEG_BENCH"
fi
