#!/usr/bin/env bash
# Times what carrying metadata costs, beside ImageMagick, and prints each
# time with its ratios (best wall time of several runs, with the processor
# time of that run):
#   1. a 4000 x 3000 photo (JPEG) to JPEG with no metadata, and the same
#      pixels with an EXIF block (camera, date, GPS), an XMP packet and an
#      ICC profile: the metadata's cost is the ratio of the two;
#   2. the same photo stored sideways (EXIF orientation 6), turned upright
#      on the way (one pass over the pixels), beside ImageMagick's
#      -auto-orient;
#   3. the photo with a profile converted to sRGB for a BMP, beside
#      ImageMagick's -profile.
#
#   bench/bench_metadata.sh [BUILD_DIR] [REPEATS]     (default: build 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-5}
cmake --build "$build" --target vorelle-convert >/dev/null
bin="$(pwd)/$build/app/vorelle-convert"
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
for tool in "$magick" exiftool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_metadata: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"

best() {
  local best_time="" best_cpu="" w c
  for _ in $(seq "$repeats"); do
    rm -rf "$work/o"; mkdir -p "$work/o"
    /usr/bin/time -f '%e %U %S' -o "$work/t" "$@" >/dev/null 2>&1 || { echo "bench_metadata: $* failed" >&2; exit 1; }
    w=$(awk '{ print $1 }' "$work/t"); c=$(awk '{ printf "%.2f", $2 + $3 }' "$work/t")
    if [ -z "$best_time" ] || awk -v a="$w" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
      best_time=$w; best_cpu=$c
    fi
  done
  echo "$best_time $best_cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
row() {
  local ow oc pw pc
  read -r ow oc <<<"$2"; read -r pw pc <<<"$4"
  printf '  %-44s %6.2f s (cpu %5.2f s)   %-22s %6.2f s (cpu %5.2f s)   ratio %s (cpu %s)\n' \
    "$1" "$ow" "$oc" "$3" "$pw" "$pc" "$(ratio "$ow" "$pw")" "$(ratio "$oc" "$pc")"
}

# A wide-gamut profile: ImageMagick's sRGB profile would do as well for the
# cost; any RGB profile goes.
profile=/usr/share/color/icc/ghostscript/srgb.icc
"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/plain.jpg"
cp "$work/plain.jpg" "$work/meta.jpg"
exiftool -q -overwrite_original -n -Make=Maker -Model=Model -DateTimeOriginal='2024:01:02 03:04:05' \
  -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=2.25 -GPSLongitudeRef=E -XMP-dc:Title=Bench \
  "-ICC_Profile<=$profile" "$work/meta.jpg"
cp "$work/meta.jpg" "$work/sideways.jpg"
exiftool -q -overwrite_original -n -Orientation=6 "$work/sideways.jpg"

echo "Metadata, 4000 x 3000 photo, JPEG quality 100 (best of $repeats):"
t_plain=$(best "$bin" --no-log -j 1 --output-dir "$work/o" --formats jpg "$work/plain.jpg")
t_meta=$(best "$bin" --no-log -j 1 --output-dir "$work/o" --formats jpg "$work/meta.jpg")
row "JPEG with EXIF, XMP, ICC -> JPEG" "$t_meta" "same without metadata" "$t_plain"
t_peer=$(best "$magick" "$work/meta.jpg" -quality 100 "$work/o/peer.jpg")
row "JPEG with EXIF, XMP, ICC -> JPEG" "$t_meta" "ImageMagick" "$t_peer"
t_turn=$(best "$bin" --no-log -j 1 --output-dir "$work/o" --formats jpg "$work/sideways.jpg")
row "sideways JPEG -> upright JPEG" "$t_turn" "same, stored upright" "$t_meta"
t_peer=$(best "$magick" "$work/sideways.jpg" -auto-orient -quality 100 "$work/o/peer.jpg")
row "sideways JPEG -> upright JPEG" "$t_turn" "ImageMagick" "$t_peer"
t_keep=$(best "$bin" --no-log -j 1 --output-dir "$work/o" --formats bmp "$work/meta.jpg")
t_srgb=$(best "$bin" --no-log -j 1 --output-dir "$work/o" --formats bmp --to-srgb "$work/meta.jpg")
row "JPEG with profile -> BMP in sRGB" "$t_srgb" "same, colours kept" "$t_keep"
t_peer=$(best "$magick" "$work/meta.jpg" -profile "$profile" "$work/o/peer.bmp")
row "JPEG with profile -> BMP in sRGB" "$t_srgb" "ImageMagick -profile" "$t_peer"
