#!/bin/bash
# Size, PSNR (ImageMagick compare against the source), time and peak memory
# of avifenc coding a picture whole and as a grid of cells, at qualities 50,
# 80 and 95 (quantizers 32, 13, 3), speed 6, 8-bit 4:4:4, automatic tiles:
# what coding a large picture as a grid costs per byte.
# Usage: bench/bench_avif_grid_quality.sh picture.png COLUMNSxROWS ...
#
# Measured on 2 cores (shared, times are rough), Debian 12, libavif 0.11.1,
# libaom 3.6.0; two photos of the test corpus with grids of smaller cells
# than a save makes (it splits only above four megapixels), and the 4000 x
# 3000 picture of bench_avif_memory.sh with the grid a save makes:
#   picture              q   whole: bytes  PSNR   s    KiB   grid: bytes  PSNR   s    KiB
#   xmp_test 2000x1072   50     150845  34.892  1.3   93020  2x1  150860  34.884  1.2   60800
#                        80     427242  40.502  2.1   97924       427106  40.494  2.0   63076
#                        95    1178624  47.958  3.5  104928      1178167  47.957  3.7   66940
#   old-style 4160x870   50      20206  42.493  3.5  139740  2x1   20650  42.484  3.4   89704
#                        80      95517  47.712  5.3  146664        95361  47.672  3.3   91924
#                        95     230262  55.762  8.9  148968       231549  55.609  4.3   94632
#   plasma 4000x3000     50     201884  39.511  8.2  343836  1x3  203641  39.499  4.7  211396
#                        80     827766  44.122  6.3  343492       830566  44.119  6.1  210508
#                        95    2573625  48.413 11.8  356768      2579339  48.414 13.4  220632
set -e
picture=$(readlink -f "$1"); shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for q in 50 80 95; do
  quantizer=$(( ((100 - q) * 63 + 50) / 100 ))
  for grid in whole "$@"; do
    args=""; [ "$grid" = whole ] || args="--grid $grid"
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o peak.kib avifenc -j "$(nproc)" -s 6 --min $quantizer --max $quantizer -d 8 -y 444 \
      --autotiling $args "$picture" out.avif >/dev/null 2>&1
    end=$(date +%s.%N)
    avifdec out.avif back.png >/dev/null 2>&1
    psnr=$(compare -metric PSNR "$picture" back.png null: 2>&1 || true)
    printf 'q%-3s %-6s %9d bytes  %8s dB  %6.2f s  %7d KiB\n' $q "$grid" "$(stat -c %s out.avif)" "$psnr" \
      "$(echo "$end - $start" | bc)" "$(cat peak.kib)"
  done
done
