#!/usr/bin/env bash
# Times the output settings users pick, beside the peers, and prints each
# time with its ratio to the peer's (best wall time of several runs):
#   1. one 4000 x 3000 photo (PPM) to JPEG at quality 85, beside cjpeg;
#   2. that photo to PNG at level 6, beside ImageMagick at the same level
#      (-quality 65: level 6, adaptive filter), with both file sizes;
#   3. the photo (JPEG) resized to fit 1600 x 1200 with Lanczos, beside
#      ImageMagick's -resize and libvips' thumbnail.
#
# Beside the wall time (which counts the program's flush of every output to
# the disk, and a busy machine), the processor time (user + system) of the
# best run is shown.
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
for tool in "$magick" vips cjpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_settings: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"

# "wall cpu" of the run with the least wall time.
best() {
  local best_time="" best_cpu="" w c
  for _ in $(seq "$repeats"); do
    rm -rf "$work/o"; mkdir -p "$work/o"
    /usr/bin/time -f '%e %U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    w=$(awk '{ print $1 }' "$work/t"); c=$(awk '{ printf "%.2f", $2 + $3 }' "$work/t")
    if [ -z "$best_time" ] || awk -v a="$w" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
      best_time=$w; best_cpu=$c
    fi
  done
  echo "$best_time $best_cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() {
  local ow oc pw pc
  read -r ow oc <<<"$2"; read -r pw pc <<<"$4"
  printf '  %-40s vorelle %6.2f s (cpu %5.2f s)   %-15s %6.2f s (cpu %5.2f s)   ratio %s (cpu %s)\n' \
    "$1" "$ow" "$oc" "$3" "$pw" "$pc" "$(ratio "$ow" "$pw")" "$(ratio "$oc" "$pc")"
}

"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" "$work/photo.ppm"
out="$work/o/Converted Images"

echo "Output settings, 4000 x 3000 photo (best of $repeats):"
t_own=$(best "$bin" --no-log --formats jpg --quality 85 --output-dir "$work/o" "$work/photo.ppm")
t_peer=$(best cjpeg -quality 85 -outfile "$work/o/peer.jpg" "$work/photo.ppm")
row "PPM -> JPEG quality 85" "$t_own" "cjpeg" "$t_peer"

# ImageMagick's -quality 65 is level 6 with its adaptive filter; ours is 6.
t_own=$(best "$bin" --no-log --formats png --png-level 6 --set Png.Filter=6 --output-dir "$work/o" "$work/photo.ppm")
"$bin" --no-log --formats png --png-level 6 --set Png.Filter=6 --output-dir "$work/o" "$work/photo.ppm" >/dev/null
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
