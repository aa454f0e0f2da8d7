#!/usr/bin/env bash
# Measures kestrin-cli's JPEG output on a folder of JPEG photos: for each quality, the total bytes
# and the mean SSIM and PSNR of the Y plane against the decoded sources.
#   scripts/jpeg-quality.sh DIR [JOBS] [QUALITIES]   (JOBS defaults to 4, QUALITIES to "50 78 90")
# Each photo is decoded with djpeg to RGB and kept as a lossless PNG (checked pixel for pixel
# against the decoded PPM), since kestrin-cli reads no PPM. kestrin-cli encodes every PNG as JPEG at
# each quality; ffmpeg compares each output with its PPM in yuv444p (ssim and psnr filters).
# Make a folder of real photographs with ../shared/bench/make-photos.sh DIR.
# KESTRIN_BIN, when set, names the program to measure instead of build/kestrin-cli.
set -euo pipefail

dir=${1:?usage: scripts/jpeg-quality.sh DIR [JOBS] [QUALITIES]}
jobs=${2:-4}
qualities=${3:-50 78 90}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

need=()
command -v djpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [ -n "${KESTRIN_BIN:-}" ]; then
  bin=$KESTRIN_BIN
else
  "$here/scripts/install-deps.sh" >/dev/null
  cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$here/build" --target kestrin-cli -j "$jobs" >/dev/null
  bin="$here/build/kestrin-cli"
fi

mapfile -t photos < <(find "$dir" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
((${#photos[@]} > 0)) || { echo "no JPEG files in $dir" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrin-jpeg-quality.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"

# Sources: djpeg to RGB, then a lossless PNG that must decode to the very same pixels.
for i in "${!photos[@]}"; do printf '%s\t%s\n' "${photos[$i]}" "p$i"; done > "$work/list"
export work
xargs -P "$jobs" -d '\n' -n 1 bash -c '
  set -euo pipefail
  IFS=$'"'"'\t'"'"' read -r f n <<< "$1"
  djpeg -rgb -ppm "$f" > "$work/src/$n.ppm"
  ffmpeg -v error -y -i "$work/src/$n.ppm" -pix_fmt rgb24 -compression_level 1 "$work/src/$n.png"
  a=$(ffmpeg -v error -i "$work/src/$n.ppm" -pix_fmt rgb24 -f rawvideo - | md5sum)
  b=$(ffmpeg -v error -i "$work/src/$n.png" -pix_fmt rgb24 -f rawvideo - | md5sum)
  [ "$a" = "$b" ] || { echo "the PNG of $f differs from its decoded pixels" >&2; exit 1; }
' _ < "$work/list"

printf '%d photos\n%-8s %14s %10s %10s\n' "${#photos[@]}" "quality" "bytes" "SSIM Y" "PSNR Y"
for q in $qualities; do
  out="$work/q$q"; mkdir -p "$out"
  "$bin" "$work"/src/*.png -f jpeg -q "$q" -o "$out" -j "$jobs" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; echo "kestrin-cli failed at quality $q" >&2; exit 1; }
  # One line per photo: bytes, SSIM Y, PSNR Y.
  cut -f 2 "$work/list" | xargs -P "$jobs" -n 1 bash -c '
    out=$1; n=$2
    jpg="$out/${n}_min.jpg"
    log=$(ffmpeg -hide_banner -nostats -i "$jpg" -i "$work/src/$n.ppm" -lavfi \
      "[0:v]format=yuv444p,split[a0][a1];[1:v]format=yuv444p,split[b0][b1];[a0][b0]ssim;[a1][b1]psnr" \
      -f null - 2>&1)
    ssim=$(grep -oE "SSIM Y:[0-9.]+" <<< "$log" | cut -d: -f2)
    psnr=$(grep -oE "PSNR y:[0-9.inf]+" <<< "$log" | cut -d: -f2)
    printf "%s %s %s\n" "$(stat -c %s "$jpg")" "$ssim" "$psnr"
  ' _ "$out" > "$work/q$q.txt"
  awk -v q="$q" '{ b += $1; s += $2; p += ($3 == "inf" ? 100 : $3); n++ }
    END { printf "%-8s %14d %10.5f %10.2f\n", q, b, s / n, p / n }' "$work/q$q.txt"
done
