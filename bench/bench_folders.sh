#!/usr/bin/env bash
# Measures long lists and runs on several processes, as ratios:
#   1. peak memory of `vorelle-convert --files-from -` over 20,000 small files
#      beside the same over 200 (a flat memory gives a ratio near 1; the
#      aim is at most 1.2);
#   2. 2,000 small files (JPEG 96 x 64 to PNG and BMP) into one output
#      folder: one process beside two processes on halves of the list, and
#      beside GNU parallel -j 2 -X; each process with one worker, and again
#      with the default workers. The aim for two processes is 1.7 x one.
# Times are the best of several runs (wall clock). The files go to a memory
# file system where there is one, so that the disk does not set the pace.
#
#   bench/bench_folders.sh [BUILD_DIR] [REPEATS]     (default: build 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
cmake --build "$build" --target vorelle-convert >/dev/null
bin="$(pwd)/$build/app/vorelle-convert"
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
for tool in "$magick" /usr/bin/time parallel; do
  command -v "$tool" >/dev/null || { echo "bench_folders: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vorelle-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"

"$magick" -size 96x64 plasma:fractal -seed 3 "$work/model.jpg"
mkdir -p "$work/in"
for i in $(seq -w 0 19999); do
  d="$work/in/d${i:0:3}"
  [ -d "$d" ] || mkdir "$d"
  cp "$work/model.jpg" "$d/p$i.jpg"
done
find "$work/in" -name '*.jpg' | LC_ALL=C sort > "$work/all.txt"
head -n 200 "$work/all.txt" > "$work/l200.txt"
head -n 2000 "$work/all.txt" > "$work/l2000.txt"
head -n 1000 "$work/l2000.txt" > "$work/h1.txt"
tail -n 1000 "$work/l2000.txt" > "$work/h2.txt"

# Peak resident memory (KiB) of a run over list $1.
peak() {
  rm -rf "$work/o"
  /usr/bin/time -f %M -o "$work/rss" "$bin" --formats bmp -j 1 --files-from - --output-dir "$work/o" \
    < "$1" > /dev/null 2>&1 || true
  cat "$work/rss"
}

# Best wall time (seconds) of $repeats runs of a shell command; the output
# folder is emptied before every run.
best() {
  local bestTime=
  for _ in $(seq "$repeats"); do
    rm -rf "$work/o"
    local start end
    start=$(date +%s.%N)
    bash -c "$1" > /dev/null 2>&1
    end=$(date +%s.%N)
    local t
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$bestTime" ] || awk -v t="$t" -v b="$bestTime" 'BEGIN { exit !(t < b) }'; then bestTime=$t; fi
  done
  printf '%.3f' "$bestTime"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

small=$(peak "$work/l200.txt")
large=$(peak "$work/all.txt")
printf 'peak memory: 200 files %d KiB, 20,000 files %d KiB, ratio %.3f (aim <= 1.2)\n' "$small" "$large" \
  "$(ratio "$large" "$small")"

run="$bin --formats png,bmp --no-log --output-dir $work/o"
for workers in 1 default; do
  j=""
  [ "$workers" = 1 ] && j="-j 1"
  one=$(best "$run $j --files-from - < $work/l2000.txt")
  two=$(best "$run $j --files-from - < $work/h1.txt & $run $j --files-from - < $work/h2.txt & wait")
  par=$(best "cd $work && parallel --will-cite -j 2 -X $run $j :::: $work/l2000.txt")
  printf 'workers %-7s one process %ss, two processes %ss (%.2f x), parallel -j 2 -X %ss (%.2f x)\n' "$workers" \
    "$one" "$two" "$(ratio "$one" "$two")" "$par" "$(ratio "$one" "$par")"
done
