#!/usr/bin/env bash
# Deflate at the levels users pick, beside the peers in one run; each time
# with its ratio to the peer's (best wall time of several runs, and the
# processor time, user + system, of that run):
#   1. one 4000 x 3000 JPEG to PNG at level 6 with the adaptive filter, beside
#      ImageMagick (-quality 65) and `vips copy` (compression 6, filter all),
#      with the file sizes;
#   2. that JPEG to TIFF Deflate, beside ImageMagick (-compress zip) and
#      `tiffcp -c zip` of the uncompressed TIFF, with the file sizes and the
#      peak memory of one run beside tiffcp's;
#   3. decoding a 12 MP level-6 PNG (written to PPM), beside
#      `vips copy x.png x.v` and Pillow's Image.open().load();
#   4. the PNG size at every level 1 to 9 beside ImageMagick's at that level.
#
#   bench/bench_deflate.sh [BUILD_DIR] [REPEATS] [PROGRAM]
# PROGRAM (default: BUILD_DIR/app/vorelle-convert) lets an older build be
# measured the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
bin=${3:-}
if [ -z "$bin" ]; then
  cmake --build "$build" --target vorelle-convert >/dev/null
  bin="$(pwd)/$build/app/vorelle-convert"
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
python=/usr/bin/python3
for tool in "$magick" vips tiffcp "$python" /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_deflate: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
"$python" -c 'import PIL' 2>/dev/null || { echo "bench_deflate: Pillow is not installed (scripts/setup.sh)" >&2; exit 1; }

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
  printf '  %-34s vorelle %6.2f s (cpu %5.2f s)   %-15s %6.2f s (cpu %5.2f s)   ratio %s (cpu %s)\n' \
    "$1" "$ow" "$oc" "$3" "$pw" "$pc" "$(ratio "$ow" "$pw")" "$(ratio "$oc" "$pc")"
}
sizes() {
  printf '  %-34s vorelle %d bytes, %s %d bytes, ratio %s\n' "  sizes" "$1" "$2" "$3" "$(ratio "$1" "$3")"
}

"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" -compress none "$work/photo.tif"
out="$work/o/Converted Images/photo.jpg"
own=("$bin" --no-log --output-dir "$work/o")

echo "Deflate, 4000 x 3000 photo (best of $repeats):"
t_own=$(best "${own[@]}" --formats png --png-level 6 --set Png.Filter=6 "$work/photo.jpg")
"${own[@]}" --formats png --png-level 6 --set Png.Filter=6 "$work/photo.jpg" >/dev/null
cp "$out/photo.png" "$work/own6.png"
t_im=$(best "$magick" "$work/photo.jpg" -quality 65 "$work/o/peer.png")
"$magick" "$work/photo.jpg" -quality 65 "$work/im6.png"
t_vips=$(best vips copy "$work/photo.jpg" "$work/o/peer.png[compression=6,filter=all]")
vips copy "$work/photo.jpg" "$work/vips6.png[compression=6,filter=all]"
row "JPEG -> PNG level 6" "$t_own" "ImageMagick" "$t_im"
row "" "$t_own" "vips copy" "$t_vips"
sizes "$(stat -c %s "$work/own6.png")" ImageMagick "$(stat -c %s "$work/im6.png")"
sizes "$(stat -c %s "$work/own6.png")" "vips" "$(stat -c %s "$work/vips6.png")"

t_own=$(best "${own[@]}" --formats tif --set Tiff.Compression=3 "$work/photo.jpg")
"${own[@]}" --formats tif --set Tiff.Compression=3 "$work/photo.jpg" >/dev/null
cp "$out/photo.tif" "$work/own.tif"
t_im=$(best "$magick" "$work/photo.jpg" -compress zip "$work/o/peer.tif")
"$magick" "$work/photo.jpg" -compress zip "$work/im.tif"
t_tc=$(best tiffcp -c zip "$work/photo.tif" "$work/o/peer.tif")
tiffcp -c zip "$work/photo.tif" "$work/tc.tif"
row "JPEG -> TIFF Deflate" "$t_own" "ImageMagick" "$t_im"
row "" "$t_own" "tiffcp -c zip" "$t_tc"
sizes "$(stat -c %s "$work/own.tif")" ImageMagick "$(stat -c %s "$work/im.tif")"
sizes "$(stat -c %s "$work/own.tif")" "tiffcp" "$(stat -c %s "$work/tc.tif")"
# Peak memory (maximum resident set) of one run each; the decoded photo is 36 MB.
rm -rf "$work/o"; mkdir -p "$work/o"
/usr/bin/time -f '%M' -o "$work/m1" "${own[@]}" --formats tif --set Tiff.Compression=3 "$work/photo.jpg" >/dev/null 2>&1
/usr/bin/time -f '%M' -o "$work/m2" tiffcp -c zip "$work/photo.tif" "$work/o/peer.tif" >/dev/null 2>&1
printf '  %-34s vorelle %d MB, tiffcp %d MB\n' "  peak memory" "$(($(tail -n 1 "$work/m1") / 1024))" \
  "$(($(tail -n 1 "$work/m2") / 1024))"

cp "$work/im6.png" "$work/x.png"
t_own=$(best "${own[@]}" --formats ppm "$work/x.png")
t_vips=$(best vips copy "$work/x.png" "$work/o/x.v")
t_pil=$(best "$python" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()' "$work/x.png")
row "PNG level 6 decode (-> PPM)" "$t_own" "vips copy x.v" "$t_vips"
row "" "$t_own" "Pillow load()" "$t_pil"

echo "PNG sizes by level (adaptive filter), vorelle / ImageMagick:"
for level in 1 2 3 4 5 6 7 8 9; do
  "${own[@]}" --formats png --png-level "$level" --set Png.Filter=6 "$work/photo.jpg" >/dev/null
  a=$(stat -c %s "$out/photo.png")
  "$magick" "$work/photo.jpg" -quality "${level}5" "$work/im.png"
  b=$(stat -c %s "$work/im.png")
  printf '  level %d   %10d %10d   ratio %s\n' "$level" "$a" "$b" "$(ratio "$a" "$b")"
done
