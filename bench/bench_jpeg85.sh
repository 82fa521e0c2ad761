#!/usr/bin/env bash
# One 4000 x 3000 photo, PPM -> JPEG quality 85, beside cjpeg: processor time
# (user + system, from the kernel's accounting of each child) and wall time
# of interleaved runs, medians and minimums, and their ratios; then the
# program's start alone (--version) beside cjpeg's (-version), and the peak
# memory (resident set) of each. The outputs are compared byte for byte first. The load average is printed, since the
# machine may be shared.
#
#   bench/bench_jpeg85.sh [BUILD_DIR] [REPEATS]     (default: build 15)
# VORELLE_CONVERT=/path/to/vorelle-convert times that program instead (an
# earlier build, say) without building.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-15}
if [ -n "${VORELLE_CONVERT:-}" ]; then
  bin=$VORELLE_CONVERT
else
  cmake --build "$build" --target vorelle-convert >/dev/null
  bin="$(pwd)/$build/app/vorelle-convert"
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
for tool in "$magick" cjpeg "$python"; do
  command -v "$tool" >/dev/null || { echo "bench_jpeg85: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"
"$magick" -seed 1 -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" "$work/photo.ppm"

"$python" - "$bin" "$work" "$repeats" <<'PY'
import os, shutil, statistics, subprocess, sys, time
binary, work, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
ppm, out = work + "/photo.ppm", work + "/o"
ours = [binary, "--no-log", "--formats", "jpg", "--quality", "85", "--output-dir", out, ppm]
peer = ["cjpeg", "-quality", "85", "-outfile", work + "/peer.jpg", ppm]

def run(cmd):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("bench_jpeg85: %s failed" % cmd[0])
    return (usage.ru_utime + usage.ru_stime) * 1000, wall * 1000

run(ours)
made = [open(os.path.join(d, f), "rb").read() for d, _, fs in os.walk(out) for f in fs]
run(peer)
same = len(made) == 1 and made[0] == open(work + "/peer.jpg", "rb").read()
print("output identical to cjpeg's: %s" % ("yes" if same else "NO"))

def compare(title, a, b):
    times = {"ours": [], "peer": []}
    for _ in range(repeats):
        times["ours"].append(run(a))
        times["peer"].append(run(b))
    print(title)
    for k, label in ((0, "cpu "), (1, "wall")):
        o = [t[k] for t in times["ours"]]
        p = [t[k] for t in times["peer"]]
        print("  %s  vorelle median %6.1f ms min %6.1f   cjpeg median %6.1f ms min %6.1f   ratio median %.2f min %.2f"
              % (label, statistics.median(o), min(o), statistics.median(p), min(p),
                 statistics.median(o) / statistics.median(p), min(o) / min(p)))

compare("PPM -> JPEG q85, %d interleaved runs each" % repeats, ours, peer)
def peak(cmd):
    # Through /usr/bin/time: a child of this interpreter would count the
    # interpreter's own pages from before its exec.
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1]) / 1024

if os.access("/usr/bin/time", os.X_OK):
    print("  peak memory: vorelle %.1f MB, cjpeg %.1f MB" % (peak(ours), peak(peer)))
compare("start alone (--version / -version)", [binary, "--version"], ["cjpeg", "-version"])
print("load average: %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
PY
