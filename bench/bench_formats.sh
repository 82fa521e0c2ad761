#!/usr/bin/env bash
# One 4000 x 3000 JPEG to each output format at the default settings, one
# format at a time, beside ImageMagick's convert and beside the floor: djpeg
# of the input to /dev/null plus cat of a file of the output's size to a
# file. Then every format in one run beside a loop of ImageMagick
# conversions and beside `vips copy` on the formats vips writes, with the
# peak memory of that run against the decoded image (36 MB).
#
# Runs are interleaved (ours, ImageMagick, floor, ours, ...) and repeated;
# each figure is the median of the repeats. The machine may be shared, so
# beside the wall clock the processor time (user + system, of the process
# and its threads) is given, and the ratios are shown for both.
#
#   bench/bench_formats.sh [BUILD_DIR] [REPEATS]     (default: build 3)
#
# VORELLE_CONVERT=/path/to/vorelle-convert times that program instead of
# building one (for example a copy kept from before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
if [ -n "${VORELLE_CONVERT:-}" ]; then
  bin=$(realpath "$VORELLE_CONVERT")
else
  cmake --build "$build" --target vorelle-convert >/dev/null
  bin="$(pwd)/$build/app/vorelle-convert"
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
for tool in "$magick" vips djpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_formats: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"
"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"

# "wall cpu maxrss" of one run (its output folder emptied first).
once() {
  rm -rf "$work/o"; mkdir -p "$work/o"
  /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/t"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

mapfile -t formats < <("$bin" --list-formats --all-formats | awk '/^\[/ { print $2 }')
# Whether ImageMagick really writes EXT from the whole photo: it refuses
# some sizes (icons above 256 pixels) and writes JPEG data under names it
# does not know (.jxl, .qoi with this build), which must not be timed as
# that format.
magick_writes() {
  local probe="$work/probe.$1"
  rm -f "$probe"
  "$magick" "$work/photo.jpg" "$probe" >/dev/null 2>&1 || return 1
  [ "$1" = jpg ] && return 0
  [ "$(head -c 3 "$probe" | od -An -tx1 | tr -d ' ')" != ffd8ff ]
}
floor_cmd() { djpeg "$work/photo.jpg" >/dev/null; cat "$work/blob" >"$work/o/blob"; }
export -f floor_cmd
echo "One 4000 x 3000 JPEG to each format, default settings (median of $repeats; wall s / cpu s)"
printf '  %-5s %17s %17s %17s   %-11s %-11s\n' fmt vorelle ImageMagick floor "vs IM" "vs floor"
for ext in "${formats[@]}"; do
  rm -rf "$work/o"; mkdir -p "$work/o"
  "$bin" --formats "$ext" --no-log --output-dir "$work/o" "$work/photo.jpg" >/dev/null 2>&1 || true
  out=$(find "$work/o" -type f -name "photo.$ext" | head -n 1)
  [ -n "$out" ] || { printf '  %-5s not written\n' "$ext"; continue; }
  head -c "$(stat -c %s "$out")" /dev/zero >"$work/blob"
  im_ok=0
  magick_writes "$ext" && im_ok=1
  : >"$work/ow"; : >"$work/oc"; : >"$work/iw"; : >"$work/ic"; : >"$work/fw"; : >"$work/fc"
  for _ in $(seq "$repeats"); do
    read -r w c _ < <(once "$bin" --formats "$ext" --no-log --output-dir "$work/o" "$work/photo.jpg"); echo "$w" >>"$work/ow"; echo "$c" >>"$work/oc"
    if [ "$im_ok" = 1 ]; then
      read -r w c _ < <(once "$magick" "$work/photo.jpg" "$work/o/peer.$ext"); echo "$w" >>"$work/iw"; echo "$c" >>"$work/ic"
    fi
    read -r w c _ < <(once bash -c "work='$work'; $(declare -f floor_cmd); floor_cmd"); echo "$w" >>"$work/fw"; echo "$c" >>"$work/fc"
  done
  ow=$(median <"$work/ow"); oc=$(median <"$work/oc"); fw=$(median <"$work/fw"); fc=$(median <"$work/fc")
  if [ "$im_ok" = 1 ]; then
    iw=$(median <"$work/iw"); ic=$(median <"$work/ic")
    printf '  %-5s %8.3f / %6.3f %8.3f / %6.3f %8.3f / %6.3f   %s / %s   %s / %s\n' "$ext" "$ow" "$oc" "$iw" "$ic" "$fw" "$fc" \
      "$(ratio "$ow" "$iw")" "$(ratio "$oc" "$ic")" "$(ratio "$ow" "$fw")" "$(ratio "$oc" "$fc")"
  else
    printf '  %-5s %8.3f / %6.3f %17s %8.3f / %6.3f   %-11s %s / %s\n' "$ext" "$ow" "$oc" "-" "$fw" "$fc" "-" \
      "$(ratio "$ow" "$fw")" "$(ratio "$oc" "$fc")"
  fi
done

# --- every format in one run ------------------------------------------------
magick_formats=(); vips_formats=()
for ext in "${formats[@]}"; do
  magick_writes "$ext" && magick_formats+=("$ext")
  vips copy "$work/photo.jpg" "$work/probe-v.$ext" >/dev/null 2>&1 && vips_formats+=("$ext")
done
magick_loop() { for ext in "${magick_formats[@]}"; do "$magick" "$work/photo.jpg" "$work/o/photo.$ext"; done; }
vips_loop() { for ext in "${vips_formats[@]}"; do vips copy "$work/photo.jpg" "$work/o/photo.$ext"; done; }
export -f magick_loop vips_loop
list() { local IFS=,; echo "$*"; }
: >"$work/aw"; : >"$work/ac"; : >"$work/am"; : >"$work/mw"; : >"$work/mc"; : >"$work/xw"; : >"$work/xc"; : >"$work/vw"; : >"$work/vc"
for _ in $(seq "$repeats"); do
  read -r w c m < <(once "$bin" --all-formats --no-log --output-dir "$work/o" "$work/photo.jpg"); echo "$w" >>"$work/aw"; echo "$c" >>"$work/ac"; echo "$m" >>"$work/am"
  read -r w c _ < <(once "$bin" --formats "$(list "${magick_formats[@]}")" --no-log --output-dir "$work/o" "$work/photo.jpg"); echo "$w" >>"$work/xw"; echo "$c" >>"$work/xc"
  read -r w c _ < <(once bash -c "work='$work' magick='$magick'; magick_formats=(${magick_formats[*]}); $(declare -f magick_loop); magick_loop"); echo "$w" >>"$work/mw"; echo "$c" >>"$work/mc"
  read -r w c _ < <(once "$bin" --formats "$(list "${vips_formats[@]}")" --no-log --output-dir "$work/o" "$work/photo.jpg"); echo "$w" >>"$work/vw2"; echo "$c" >>"$work/vc2"
  read -r w c _ < <(once bash -c "work='$work'; vips_formats=(${vips_formats[*]}); $(declare -f vips_loop); vips_loop"); echo "$w" >>"$work/vw"; echo "$c" >>"$work/vc"
done
echo "Every format in one run (median of $repeats; wall s / cpu s)"
printf '  all %d formats: %.3f / %.3f, peak %d KiB (%.2f x the 36 MB decoded image)\n' "${#formats[@]}" \
  "$(median <"$work/aw")" "$(median <"$work/ac")" "$(median <"$work/am")" \
  "$(awk -v m="$(median <"$work/am")" 'BEGIN { print m / 35156.25 }')"
printf '  the %d formats ImageMagick writes: vorelle %.3f / %.3f, convert loop %.3f / %.3f, ratio %s / %s\n' \
  "${#magick_formats[@]}" "$(median <"$work/xw")" "$(median <"$work/xc")" "$(median <"$work/mw")" "$(median <"$work/mc")" \
  "$(ratio "$(median <"$work/xw")" "$(median <"$work/mw")")" "$(ratio "$(median <"$work/xc")" "$(median <"$work/mc")")"
printf '  the %d formats vips writes (%s): vorelle %.3f / %.3f, vips copy loop %.3f / %.3f, ratio %s / %s\n' \
  "${#vips_formats[@]}" "$(list "${vips_formats[@]}")" "$(median <"$work/vw2")" "$(median <"$work/vc2")" \
  "$(median <"$work/vw")" "$(median <"$work/vc")" \
  "$(ratio "$(median <"$work/vw2")" "$(median <"$work/vw")")" "$(ratio "$(median <"$work/vc2")" "$(median <"$work/vc")")"
