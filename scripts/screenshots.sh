#!/usr/bin/env bash
# Pictures of the program's windows on a virtual X display (Xvfb), in every
# language the program ships (the catalog the build lays next to it), saved
# in the light and the dark style, at 1x and 2x scaling, as PNG files
# <style>-<scale>x/<window>-<language>.png under build/screenshots/ (or the
# folder given). Look at them after changing a window or a translation: no
# text may be clipped or overlapped, right-to-left languages mirrored.
#
#   scripts/screenshots.sh [OUTDIR]
#
# The windows pictured are listed in app/program/ScreenshotsMain.cpp (Shots()).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/screenshots}

scripts/setup.sh

echo "== build"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target vorelle-screenshots vorelle_catalog

echo "== screenshots into $out"
# Every window in every language, in the light and the dark style, at the
# normal size and at twice the size (as on a screen scaled by 2): one folder
# per style and scale, e.g. $out/dark-2x/options-behaviour-de-DE.png.
mkdir -p "$out"
for style in "Windows" "Fusion Dark"; do
  for scale in 1 2; do
    name=$([ "$style" = "Windows" ] && echo light || echo dark)-${scale}x
    dir="$out/$name"
    rm -rf "$dir"
    # The pictures use settings of their own, never the user's.
    mkdir -p "$dir/config/vorelle"
    printf '[Software\\Ostrevo\\Vorelle\\Options]\nAppStyle=str:%s\n' "$style" >"$dir/config/vorelle/settings.conf"
    echo "-- $name"
    XDG_CONFIG_HOME="$dir/config" QT_SCALE_FACTOR=$scale \
      xvfb-run -a -s "-screen 0 1600x1200x24" build/app/vorelle-screenshots "$dir" "$root/build/app/I18n/vorelle.i18n" | wc -l
    rm -rf "$dir/config"
  done
done
