#!/usr/bin/env bash
# The cost of putting every output on the disk before it is named, on a busy
# disk (right after a batch of 120 photos of 640 x 480 to PNG and JPEG, 240
# outputs, written by the program itself) and on a quiet one (after sync):
#   1. the 4000 x 3000 photo, PPM -> JPEG quality 85, beside cjpeg (which
#      does not flush), wall clock and processor time;
#   2. the time the program spends in its flushes (fsync, syncfs; from
#      strace -T, when strace is there), for that run and for the batch.
# Runs are interleaved and repeated; figures are medians.
#
#   bench/bench_flush.sh [BUILD_DIR] [REPEATS]     (default: build 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-5}
# VORELLE_CONVERT=/path/to/vorelle-convert times that program instead (an
# earlier build, say) without building.
if [ -n "${VORELLE_CONVERT:-}" ]; then
  bin=$VORELLE_CONVERT
else
  cmake --build "$build" --target vorelle-convert >/dev/null
  bin="$(pwd)/$build/app/vorelle-convert"
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
python=/usr/bin/python3
for tool in "$magick" cjpeg /usr/bin/time "$python"; do
  command -v "$tool" >/dev/null || { echo "bench_flush: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME" "$work/many"
"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" "$work/photo.ppm"
"$python" - "$work" <<'PY'
import sys, random
from PIL import Image
work = sys.argv[1]
base = Image.open(work + "/photo.jpg").convert("RGB")
rng = random.Random(5)
for i in range(120):
    x, y = rng.randrange(0, 4000 - 640), rng.randrange(0, 3000 - 480)
    base.crop((x, y, x + 640, y + 480)).save(work + "/many/p%03d.jpg" % i, quality=90)
PY

tracer=()
command -v strace >/dev/null && tracer=(strace -f -T -e trace=fsync,syncfs -o "$work/trace")
flushed() {  # seconds spent in flush calls of the last traced run
  [ -f "$work/trace" ] || { echo 0; return; }
  grep -E 'fsync|syncfs' "$work/trace" | grep -oE '<[0-9.]+>' | tr -d '<>' | awk '{ s += $1 } END { printf "%.4f", s }'
}
timed() {  # "wall cpu" of a command, in seconds to the tenth of a millisecond
  "$python" -c '
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print("%.4f %.4f" % (time.perf_counter() - start, usage.ru_utime + usage.ru_stime))' "$@"
}
batch() { rm -rf "$work/bo"; "$bin" -j 2 --formats png,jpg --no-log --output-dir "$work/bo" "$work"/many/*.jpg >/dev/null 2>&1; }
ours() { rm -rf "$work/o"; timed "$bin" --no-log --formats jpg --quality 85 --output-dir "$work/o" "$work/photo.ppm"; }
peer() { rm -rf "$work/o"; mkdir -p "$work/o"; timed cjpeg -quality 85 -outfile "$work/o/peer.jpg" "$work/photo.ppm"; }
quiet() { sync; sleep 0.5; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for f in bw bc pw pc qw qc rw rc fb fs fq; do : >"$work/$f"; done
for _ in $(seq "$repeats"); do
  batch; read -r w c < <(ours); echo "$w" >>"$work/bw"; echo "$c" >>"$work/bc"
  batch; read -r w c < <(peer); echo "$w" >>"$work/pw"; echo "$c" >>"$work/pc"
  quiet; read -r w c < <(ours); echo "$w" >>"$work/qw"; echo "$c" >>"$work/qc"
  quiet; read -r w c < <(peer); echo "$w" >>"$work/rw"; echo "$c" >>"$work/rc"
  if [ ${#tracer[@]} -gt 0 ]; then
    rm -rf "$work/bo"; rm -f "$work/trace"
    "${tracer[@]}" "$bin" -j 2 --formats png,jpg --no-log --output-dir "$work/bo" "$work"/many/*.jpg >/dev/null 2>&1
    flushed >>"$work/fb"; echo >>"$work/fb"
    rm -rf "$work/o"; rm -f "$work/trace"
    "${tracer[@]}" "$bin" --no-log --formats jpg --quality 85 --output-dir "$work/o" "$work/photo.ppm" >/dev/null 2>&1
    flushed >>"$work/fs"; echo >>"$work/fs"
    quiet; rm -rf "$work/o"; rm -f "$work/trace"
    "${tracer[@]}" "$bin" --no-log --formats jpg --quality 85 --output-dir "$work/o" "$work/photo.ppm" >/dev/null 2>&1
    flushed >>"$work/fq"; echo >>"$work/fq"
  fi
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
m() { median <"$work/$1"; }
echo "PPM -> JPEG quality 85, 4000 x 3000 (median of $repeats; wall s / cpu s)"
printf '  after a 120-file batch: vorelle %.4f / %.4f   cjpeg %.4f / %.4f   ratio %s / %s\n' \
  "$(m bw)" "$(m bc)" "$(m pw)" "$(m pc)" "$(ratio "$(m bw)" "$(m pw)")" "$(ratio "$(m bc)" "$(m pc)")"
printf '  on a quiet disk:        vorelle %.4f / %.4f   cjpeg %.4f / %.4f   ratio %s / %s\n' \
  "$(m qw)" "$(m qc)" "$(m rw)" "$(m rc)" "$(ratio "$(m qw)" "$(m rw)")" "$(ratio "$(m qc)" "$(m rc)")"
if [ ${#tracer[@]} -gt 0 ]; then
  printf '  time in flushes: the batch (240 outputs) %.3f s, the photo after it %.4f s, on a quiet disk %.4f s\n' \
    "$(m fb)" "$(m fs)" "$(m fq)"
fi
