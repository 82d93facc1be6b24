#!/usr/bin/env bash
# End-to-end resize cost of POST /save with a height, against the peers on the
# same pictures in the same run: a 4000x3000 photo-like JPEG (against a bare
# `djpeg -outfile /dev/null` decode of it and ImageMagick), and 2000x1500 RGBA
# PNGs with varying alpha, 8 and 16 bits a sample (against ImageMagick), all
# scaled to height 300; libvips is shown for reference. Each figure is the
# median of RUNS runs (default 7), the tools taking turns within a run. Then
# the peak RSS (VmHWM) of a fresh qel after one JPEG save against the body
# plus the source raster, and JPEG save time by picture size (1 to 48
# megapixels, TABLE_RUNS runs each, default 3) for qel, djpeg and ImageMagick.
# Every save must answer 204 and store a picture of the expected size.
# Needs: build/qel, convert, identify, vips, djpeg, curl (install-deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

QEL=${QEL:-build/qel}
JPEG_BENCH=build/bench_jpeg_encode
RUNS=${RUNS:-7}
TABLE_RUNS=${TABLE_RUNS:-3}
HEIGHT=300

source bench/qel_process.sh
require_tools convert identify vips djpeg curl base64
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

# Fails unless the stored file $1 is $2 (WxH) pixels.
expect_dims() {
  local got
  got=$(identify -format '%wx%h' "$1")
  [[ $got == "$2" ]] || { echo "resize.sh: stored $1 is $got, not $2" >&2; exit 1; }
}

run_djpeg() { djpeg -outfile /dev/null "$1"; }

mkdir -p "$work/root"
echo "making test pictures..."
convert -seed 4242 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 "$work/photo.jpg"
convert -seed 1717 -size 2000x1500 plasma:fractal \
  \( -size 2000x1500 -seed 99 plasma:black-white -colorspace Gray -blur 0x4 \) \
  -alpha off -compose CopyOpacity -composite PNG32:"$work/alpha8.png"
convert "$work/alpha8.png" -depth 16 -evaluate add 0.3% PNG64:"$work/alpha16.png"
alpha_range=$(identify -format '%[fx:minima.a*255]..%[fx:maxima.a*255]' "$work/alpha8.png")
for name in photo:jpg alpha8:png alpha16:png; do
  make_body "$work/${name%%:*}.${name##*:}" "${name%%:*}.${name##*:}" "$work/${name%%:*}.body"
done

start_qel

declare -A med
for name in photo alpha8 alpha16; do
  ext=png scale=$(awk -v h=$HEIGHT 'BEGIN { print h / 1500 }') want=400x300
  [[ $name == photo ]] && ext=jpg scale=$(awk -v h=$HEIGHT 'BEGIN { print h / 3000 }')
  src=$work/$name.$ext body=$work/$name.body stored=$work/root/$name.$ext
  im_out="$work/im.$ext" vips_out="$work/vips.$ext" vips_opts=
  im_opts=()
  if [[ $ext == jpg ]]; then im_opts=(-quality 75 -sampling-factor 2x2) vips_opts="[Q=75]"; fi
  run_im() { convert "$src" -filter Gaussian -resize "x$HEIGHT" "${im_opts[@]}" "$im_out"; }
  run_vips() { vips resize "$src" "$vips_out$vips_opts" "$scale"; }

  # One untimed round warms the page cache and the programs, and checks the answers.
  rm -f "$stored"
  save_ms "$body" > /dev/null
  expect_dims "$stored" "$want"
  run_im
  expect_dims "$im_out" "$want"
  run_vips
  [[ $ext == jpg ]] && run_djpeg "$src"

  : > "$work/t.qel" && : > "$work/t.im" && : > "$work/t.vips" && : > "$work/t.dj"
  for _ in $(seq 1 "$RUNS"); do
    save_ms "$body" >> "$work/t.qel"
    time_ms run_im >> "$work/t.im"
    time_ms run_vips >> "$work/t.vips"
    if [[ $ext == jpg ]]; then time_ms run_djpeg "$src" >> "$work/t.dj"; fi
  done
  med[$name.qel]=$(median < "$work/t.qel")
  med[$name.im]=$(median < "$work/t.im")
  med[$name.vips]=$(median < "$work/t.vips")
  med[$name.dj]=$([[ -s $work/t.dj ]] && median < "$work/t.dj" || echo -)
done
stop_qel

# Peak memory of one JPEG save on a fresh process.
start_qel
save_ms "$work/photo.body" > /dev/null
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$qel_pid/status")
stop_qel
photo_body=$(stat -c %s "$work/photo.body")

echo
echo "Resize to height $HEIGHT, wall time in ms, median of $RUNS runs"
echo "  photo: 4000x3000 JPEG (q90 4:4:4, $(stat -c %s "$work/photo.jpg") bytes, body $photo_body bytes)"
echo "  alpha8, alpha16: 2000x1500 RGBA PNG, 8 and 16 bits (alpha $alpha_range; $(stat -c %s "$work/alpha8.png") and $(stat -c %s "$work/alpha16.png") bytes)"
echo "  qel = POST /save through curl (time_total); ImageMagick = convert -filter Gaussian -resize x$HEIGHT"
echo "  (JPEG out q75 4:2:0); vips = vips resize by scale (lanczos3); djpeg = djpeg -outfile /dev/null, no resize"
echo
printf '%-8s %10s %12s %10s %10s\n' image qel ImageMagick vips djpeg
for name in photo alpha8 alpha16; do
  printf '%-8s %10s %12s %10s %10s\n' "$name" "${med[$name.qel]}" "${med[$name.im]}" \
    "${med[$name.vips]}" "${med[$name.dj]}"
done
echo
printf '%-8s %24s %10s %24s\n' image "qel/ImageMagick" qel/vips "qel/djpeg"
for name in photo alpha8 alpha16; do
  awk -v n="$name" -v q="${med[$name.qel]}" -v i="${med[$name.im]}" -v v="${med[$name.vips]}" \
    -v d="${med[$name.dj]}" 'BEGIN {
      target = (n == "photo") ? 0.3 : 0.4
      im = sprintf("%.2f (<= %.1f %s)", q / i, target, (q / i <= target) ? "ok" : "MISSED")
      dj = "-"
      if (d != "-") dj = sprintf("%.2f (<= 1.0 %s)", q / d, (q / d <= 1.0) ? "ok" : "MISSED")
      printf "%-8s %24s %10.2f %24s\n", n, im, q / v, dj
    }'
done
awk -v h="$hwm_kb" -v b="$photo_body" 'BEGIN {
  limit = 1.5 * (b + 4000 * 3000 * 4)
  printf "Peak RSS (VmHWM) of a fresh qel after one photo save: %.1f MB; 1.5 x (body + source raster) = %.1f MB: %s\n",
    h * 1024 / 1e6, limit / 1e6, (h * 1024 <= limit) ? "ok" : "MISSED" }'

# JPEG save time by picture size.
echo
echo "JPEG saved at height $HEIGHT by size (q90 4:4:4 plasma pictures, 4:3), ms, median of $TABLE_RUNS runs"
printf '%6s %11s %10s %10s %12s %10s %10s\n' MP size qel djpeg ImageMagick qel/djpeg qel/IM
start_qel
for mp in 1 4 12 24 48; do
  case $mp in
    1) size=1152x864 ;; 4) size=2304x1728 ;; 12) size=4000x3000 ;; 24) size=5664x4248 ;; 48) size=8000x6000 ;;
  esac
  w=${size%x*} h=${size#*x}
  if [[ $mp == 48 ]]; then
    # Beyond ImageMagick's default pixel cache for making plasma: four of the
    # 12-megapixel picture side by side, the same detail per pixel (q90, 4:4:4).
    vips arrayjoin "$work/p12.jpg $work/p12.jpg $work/p12.jpg $work/p12.jpg" "$work/p48.jpg[Q=90]" --across 2
  else
    convert -seed $mp -size "$size" plasma:fractal -blur 0x1 -quality 90 "$work/p$mp.jpg"
  fi
  make_body "$work/p$mp.jpg" "p$mp.jpg" "$work/p$mp.body"
  rm -f "$work/root/p$mp.jpg"
  save_ms "$work/p$mp.body" > /dev/null
  expect_dims "$work/root/p$mp.jpg" "$((w * HEIGHT / h))x$HEIGHT"
  : > "$work/s.qel" && : > "$work/s.dj" && : > "$work/s.im"
  for _ in $(seq 1 "$TABLE_RUNS"); do
    save_ms "$work/p$mp.body" >> "$work/s.qel"
    time_ms run_djpeg "$work/p$mp.jpg" >> "$work/s.dj"
    time_ms convert "$work/p$mp.jpg" -filter Gaussian -resize "x$HEIGHT" -quality 75 \
      -sampling-factor 2x2 "$work/im.jpg" >> "$work/s.im"
  done
  q=$(median < "$work/s.qel") d=$(median < "$work/s.dj") i=$(median < "$work/s.im")
  awk -v mp="$mp" -v s="$size" -v q="$q" -v d="$d" -v i="$i" \
    'BEGIN { printf "%6s %11s %10s %10s %12s %10.2f %10.2f\n", mp, s, q, d, i, q / d, q / i }'
  rm -f "$work/p$mp.body"
  [[ $mp == 12 ]] || rm -f "$work/p$mp.jpg"
done
stop_qel

if [[ -x $JPEG_BENCH ]]; then
  echo
  echo "$JPEG_BENCH:"
  "$JPEG_BENCH"
fi
