#!/bin/bash
# Peak memory of an AVIF save of a 4000 x 3000 picture through
# vorelle-convert, 8-bit and 16-bit, with and without alpha, beside avifenc
# at the same settings (quality 80 = quantizer 13, speed 6, 4:4:4, automatic
# tiles) and the bound of 3 x the decoded image + 256 MB. The md5 of each
# output is printed with avifenc's, so that a change to the save can be seen
# to keep the encoded bytes.
# Usage: bench/bench_avif_memory.sh [build dir]   (the pictures take a minute)
#
# Measured on 2 cores, Debian 12 (libavif 0.11.1, libaom 3.6.0), peaks in KiB:
#            before   after   avifenc   3 x image + 256 MB
#   rgb8     415688  378896    343652   355468
#   rgba8    448008  400620    343464   390625
#   rgb16    524640  524504    466116   460937
#   rgba16   570936  570452    466040   531250
# The save now gives back the pixel memory the core keeps for reuse (the
# PNG loader's buffers) before libaom starts. What remains at the peak is
# the source image the job holds, the YUV(A) planes libaom codes from
# (16 bits a sample for 10-bit coding) and libaom's own buffers (about
# 280 MiB at 8 bits, 360 MiB at 10 bits for this size); avifenc, which
# holds no source image, stands above the bound itself at 16 bits.
set -e
build=${1:-build}
convert_bin=$(readlink -f "$build/app/vorelle-convert")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 \( -size 4000x3000 gradient: \) -alpha off \
  -compose CopyOpacity -composite -depth 16 PNG64:rgba16.png
convert rgba16.png -depth 8 PNG32:rgba8.png
convert rgba16.png -alpha off -depth 16 PNG48:rgb16.png
convert rgba16.png -alpha off -depth 8 PNG24:rgb8.png
threads=$(nproc); [ "$threads" -gt 16 ] && threads=16
mkdir -p home
for name in rgb8 rgba8 rgb16 rgba16; do
  case $name in rgb8) bytes=36000000 depth=8 ;; rgba8) bytes=48000000 depth=8 ;;
                rgb16) bytes=72000000 depth=10 ;; rgba16) bytes=96000000 depth=10 ;; esac
  rm -rf out; mkdir out
  HOME=$work/home /usr/bin/time -f %M -o ours.kib "$convert_bin" --no-log --formats avif --output-dir out -j 1 \
    $name.png >/dev/null 2>&1
  /usr/bin/time -f %M -o peer.kib avifenc -j "$threads" -s 6 --min 13 --max 13 --minalpha 0 --maxalpha 0 \
    -d $depth -y 444 --autotiling $name.png peer.avif >/dev/null 2>&1
  ours=$(find out -name '*.avif' -exec md5sum {} \; | cut -c1-32)
  peer=$(md5sum < peer.avif | cut -c1-32)
  printf '%-7s ours %7d KiB  avifenc %7d KiB  bound %7d KiB  bytes %s\n' $name "$(cat ours.kib)" \
    "$(cat peer.kib)" $(((3 * bytes + 256000000) / 1024)) "$([ "$ours" = "$peer" ] && echo same || echo DIFFER)"
done
