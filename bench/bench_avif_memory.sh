#!/bin/bash
# Peak memory of an AVIF save of a 4000 x 3000 picture through
# vorelle-convert, 8-bit and 16-bit, with and without alpha, beside avifenc
# at the same settings (quality 80 = quantizer 13, speed 6, 4:4:4, automatic
# tiles, the same grid of cells) and the bound of 3 x the decoded image +
# 256 MB. The md5 of each output is printed with avifenc's, so that a change
# to the save can be seen to keep the encoded bytes.
# Usage: bench/bench_avif_memory.sh [build dir]   (the pictures take a minute)
#
# Measured on 2 cores, Debian 12 (libavif 0.11.1, libaom 3.6.0), peaks in KiB
# (the bound is 3 x 4 bytes a pixel + 256 MB = 390625 KiB at 12 MP, whatever
# the depth):
#            whole picture (before)   grid of 1 x 3 cells (now)
#            ours      avifenc        ours      avifenc --grid 1x3
#   rgb8     378896    343652         230436    210396
#   rgba8    400620    343464         252264    210096
#   rgb16    524504    466116         331652    274768
#   rgba16   570452    466040         377668    274792
# A picture above four megapixels is coded as a grid of equal cells of at
# most four megapixels each: libaom's buffers (several times the planes) then
# stand for one cell at a time. The files are byte for byte avifenc's with
# the same grid; beside avifenc's whole picture they are 0.2-0.9 % larger at
# the same quantizer (qualities 50, 80, 95) for at most 0.01 dB less PSNR on
# this picture.
# libaom's lag-in-frames cannot be set through libavif with libaom 3.6.0
# ("Cannot find aom option lag-in-frames"); its still-picture settings
# (enable-restoration, enable-tpl-model, enable-keyframe-filtering off)
# change neither the bytes nor the peak: a still is already coded so.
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
    -d $depth -y 444 --autotiling --grid 1x3 $name.png peer.avif >/dev/null 2>&1
  ours=$(find out -name '*.avif' -exec md5sum {} \; | cut -c1-32)
  peer=$(md5sum < peer.avif | cut -c1-32)
  printf '%-7s ours %7d KiB  avifenc %7d KiB  bound %7d KiB  bytes %s\n' $name "$(cat ours.kib)" \
    "$(cat peer.kib)" $(((3 * bytes + 256000000) / 1024)) "$([ "$ours" = "$peer" ] && echo same || echo DIFFER)"
done
