#!/usr/bin/env bash
# Outputs written by rows: the 4000 x 3000 photo as a PPM (and as a PGM)
# to PNG at level 6, PGM, PPM, PAM, PFM, BMP and TGA, each the input's only
# output (so it goes by rows), beside ImageMagick's convert and the floor
# (cat of the input to /dev/null plus cat of a file of the output's size to
# a file), with the peak memory of each run. With VORELLE_BEFORE set to a
# copy of an earlier vorelle-convert (which saved these formats from the
# whole image) that program is timed too, on the same files.
#
# Runs are interleaved and repeated; each figure is the median of the
# repeats, as wall s / cpu s (user + system of the process and its threads).
#
#   bench/bench_rows.sh [BUILD_DIR] [REPEATS]     (default: build 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-5}
cmake --build "$build" --target vorelle-convert >/dev/null
bin="$(pwd)/$build/app/vorelle-convert"
before=${VORELLE_BEFORE:+$(realpath "$VORELLE_BEFORE")}
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
for tool in "$magick" djpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_rows: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"
"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
djpeg "$work/photo.jpg" >"$work/photo.ppm"
djpeg -grayscale "$work/photo.jpg" >"$work/gray.pgm"

# "wall cpu maxrss" of one run (its output folder emptied first).
once() {
  rm -rf "$work/o"; mkdir -p "$work/o"
  /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Medians of the runs of one program: "wall cpu peak-MiB".
measure() {
  local tag=$1; shift
  : >"$work/$tag.w"; : >"$work/$tag.c"; : >"$work/$tag.m"
  for _ in $(seq "$repeats"); do
    read -r w c m < <(once "$@"); echo "$w" >>"$work/$tag.w"; echo "$c" >>"$work/$tag.c"; echo "$m" >>"$work/$tag.m"
  done
  echo "$(median <"$work/$tag.w") $(median <"$work/$tag.c") $(( $(median <"$work/$tag.m" | cut -d. -f1) / 1024 ))"
}
floor_cmd() { cat "$work/in" >/dev/null; cat "$work/blob" >"$work/o/blob"; }

echo "Outputs by rows from a 4000 x 3000 map (median of $repeats; wall s / cpu s / peak MiB)"
printf '  %-14s %22s %22s %22s %17s   %-11s %-11s\n' case vorelle before ImageMagick floor "vs IM" "vs floor"
for c in photo.ppm:png photo.ppm:pgm photo.ppm:ppm photo.ppm:pam photo.ppm:pfm photo.ppm:bmp photo.ppm:tga gray.pgm:png gray.pgm:pgm; do
  in="$work/${c%%:*}"; ext=${c##*:}
  args=(--formats "$ext" --png-level 6 --no-log --output-dir "$work/o" "$in")
  rm -rf "$work/o"; mkdir -p "$work/o"
  "$bin" "${args[@]}" >/dev/null 2>&1 || true
  out=$(find "$work/o" -type f -name "*.$ext" | head -n 1)
  [ -n "$out" ] || { printf '  %-14s not written\n' "$c"; continue; }
  head -c "$(stat -c %s "$out")" /dev/zero >"$work/blob"
  ln -sf "$in" "$work/in"
  read -r ow oc om < <(measure ours "$bin" "${args[@]}")
  b="-"
  if [ -n "$before" ]; then read -r bw bc bm < <(measure before "$before" "${args[@]}"); b=$(printf '%6.3f / %6.3f / %4d' "$bw" "$bc" "$bm"); fi
  read -r iw ic im < <(measure magick "$magick" "$in" -quality 65 "$work/o/peer.$ext")
  read -r fw fc _ < <(measure floor bash -c "work='$work'; $(declare -f floor_cmd); floor_cmd")
  printf '  %-14s %6.3f / %6.3f / %4d %22s %6.3f / %6.3f / %4d %6.3f / %6.3f   %s / %s   %s / %s\n' "$c" \
    "$ow" "$oc" "$om" "$b" "$iw" "$ic" "$im" "$fw" "$fc" \
    "$(ratio "$ow" "$iw")" "$(ratio "$oc" "$ic")" "$(ratio "$ow" "$fw")" "$(ratio "$oc" "$fc")"
done
