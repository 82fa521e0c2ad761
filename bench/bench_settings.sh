#!/usr/bin/env bash
# Times the output settings users pick, beside the peers, and prints each
# time with its ratio to the peer's (best wall time of several runs):
#   1. one 4000 x 3000 photo (PPM) to JPEG at quality 85, beside cjpeg;
#   2. that photo to PNG at level 6, beside ImageMagick at the same level
#      (-quality 65: level 6, adaptive filter), with both file sizes;
#   3. the photo (JPEG) resized to fit 1600 x 1200 with Lanczos, beside
#      ImageMagick's -resize and libvips' thumbnail.
#
#   bench/bench_settings.sh [BUILD_DIR] [REPEATS]     (default: build 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
cmake --build "$build" --target vorelle-convert >/dev/null
bin="$(pwd)/$build/app/vorelle-convert"
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
for tool in "$magick" vips cjpeg; do
  command -v "$tool" >/dev/null || { echo "bench_settings: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"

best() {
  local best_time="" t0 t1 t
  for _ in $(seq "$repeats"); do
    rm -rf "$work/o"; mkdir -p "$work/o"
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best_time" ] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then best_time=$t; fi
  done
  echo "$best_time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '  %-40s vorelle %7.3f s   %-16s %7.3f s   ratio %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" "$work/photo.ppm"
out="$work/o/Converted Images"

echo "Output settings, 4000 x 3000 photo (best of $repeats):"
t_own=$(best "$bin" --no-log --formats jpg --quality 85 --output-dir "$work/o" "$work/photo.ppm")
t_peer=$(best cjpeg -quality 85 -outfile "$work/o/peer.jpg" "$work/photo.ppm")
row "PPM -> JPEG quality 85" "$t_own" "cjpeg" "$t_peer"

t_own=$(best "$bin" --no-log --formats png --png-level 6 --output-dir "$work/o" "$work/photo.ppm")
"$bin" --no-log --formats png --png-level 6 --output-dir "$work/o" "$work/photo.ppm" >/dev/null
own_size=$(stat -c %s "$out/photo.ppm/photo.png")
t_peer=$(best "$magick" "$work/photo.ppm" -quality 65 "$work/o/peer.png")
"$magick" "$work/photo.ppm" -quality 65 "$work/peer.png"
peer_size=$(stat -c %s "$work/peer.png")
row "PPM -> PNG level 6" "$t_own" "ImageMagick" "$t_peer"
printf '  %-40s vorelle %d bytes, ImageMagick %d bytes, ratio %s\n' "  sizes" "$own_size" "$peer_size" \
  "$(ratio "$own_size" "$peer_size")"

t_own=$(best "$bin" --no-log --formats ppm --resize 1600x1200 --set Resize.Filter=7 --output-dir "$work/o" \
  "$work/photo.jpg")
t_peer=$(best "$magick" "$work/photo.jpg" -filter Lanczos -resize 1600x1200 "$work/o/peer.ppm")
row "JPEG -> fit 1600 x 1200 Lanczos -> PPM" "$t_own" "ImageMagick" "$t_peer"
t_vips=$(best vips thumbnail "$work/photo.jpg" "$work/o/vips.ppm" 1600 --height 1200)
row "" "$t_own" "vips thumbnail" "$t_vips"
