#!/usr/bin/env bash
# Screenshot resize benchmark: the agent's Lanczos3 resize and PNG encode of a 1920 × 1080
# capture to 300 × 168, next to Pillow doing the same work (resize with LANCZOS, save as PNG
# in memory) on the same file, in one run.
#
#   bench/screenshot_resize.sh
#
# The capture is a synthetic desktop made with Pillow (gradients, windows, text), so both sides
# read the same bytes. Figures are medians over ROUNDS (40) rounds; the target is 30 ms for the
# agent's resize and encode. Needs what scripts/install-deps installs (the build tools,
# python3-pil). Knobs: ROUNDS, WIDTH (300), HEIGHT (168), BUILD_DIR (build), KEEP_WORK=1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${ROUNDS:-40}
width=${WIDTH:-300}
height=${HEIGHT:-168}
target_ms=30
python=/usr/bin/python3
build_dir=${BUILD_DIR:-$root/build}

work=$(mktemp -d /tmp/screenshot-resize.XXXXXX)
[ "${KEEP_WORK:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

"$python" -c 'import PIL' 2>/dev/null || { echo "python3-pil is missing; run scripts/install-deps" >&2; exit 1; }

# Built by CMake with the agent's own flags and code.
{ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build_dir" --target screenshot_resize; } >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }

"$python" - "$work/capture.png" <<'PY'
import sys
from PIL import Image, ImageDraw
img = Image.new("RGB", (1920, 1080))
d = ImageDraw.Draw(img)
for y in range(1080):  # a wallpaper gradient
    d.line([(0, y), (1919, y)], fill=(20 + y // 8, 60 + y // 12, 120 + y // 10))
for i, (x, y, w, h) in enumerate([(100, 80, 900, 600), (700, 300, 1000, 650), (60, 700, 500, 330)]):
    d.rectangle([x, y, x + w, y + h], fill=(240, 240, 240), outline=(40, 40, 40))
    d.rectangle([x, y, x + w, y + 30], fill=(50 + 60 * i, 90, 160))
    for line in range(40, h - 20, 18):
        d.text((x + 12, y + line), "The quick brown fox jumps over the lazy dog %d" % line, fill=(20, 20, 20))
d.rectangle([0, 1050, 1919, 1079], fill=(30, 30, 30))
img.save(sys.argv[1])
PY

ours=$("$build_dir/screenshot_resize" "$work/capture.png" "$width" "$height" "$rounds")
reference=$("$python" - "$work/capture.png" "$width" "$height" "$rounds" <<'PY'
import io, sys, time
from PIL import Image
path, w, h, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
img = Image.open(path); img.load()
times = []
for _ in range(rounds):
    start = time.perf_counter()
    out = io.BytesIO()
    img.resize((w, h), Image.LANCZOS).save(out, format="PNG")
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print("%.2f" % times[len(times) // 2])
PY
)

ours_ms=$(sed -n 's/.*resize_encode_ms=\([0-9.]*\).*/\1/p' <<<"$ours")
decode_ms=$(sed -n 's/.*decode_ms=\([0-9.]*\).*/\1/p' <<<"$ours")
verdict=$(awk -v v="$ours_ms" -v t="$target_ms" 'BEGIN { print (v <= t) ? "meets" : "MISSES" }')
ratio=$(awk -v a="$ours_ms" -v b="$reference" 'BEGIN { printf "%.2f", a / b }')
echo "1920x1080 -> ${width}x${height}, median of $rounds rounds"
echo "  agent  resize + PNG encode: $ours_ms ms ($verdict the $target_ms ms target); decode of the capture: $decode_ms ms"
echo "  Pillow resize + PNG encode: $reference ms"
echo "  ratio agent / Pillow: $ratio"
