#!/usr/bin/env bash
# Benchmarks kestrin-cli against the libraries' own command-line tools on a folder of JPEG photos.
#   scripts/bench.sh DIR [JOBS]     (JOBS defaults to 8)
# Make a folder of real photographs with ../shared/bench/make-photos.sh DIR.
# For each case it prints wall time, images per second and peak memory (maximum resident set size:
# of the whole kestrin-cli process, and of the largest single process for the per-file tools).
set -euo pipefail

dir=${1:?usage: scripts/bench.sh DIR [JOBS]}
jobs=${2:-8}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$here/scripts/install-deps.sh"
need=()
command -v cwebp >/dev/null || need+=(webp)
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
[ -x /usr/bin/time ] || need+=(time)
command -v file >/dev/null || need+=(file)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" --target kestrin-cli -j "$(nproc)" >/dev/null
bin="$here/build/kestrin-cli"

mapfile -t photos < <(find "$dir" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
count=${#photos[@]}
((count > 0)) || { echo "no JPEG files in $dir" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrin-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Largest decoded image (4 bytes a pixel) and the memory bound it implies.
largest=0
declare -A dims
for f in "${photos[@]}"; do
  wh=$(file -b "$f" | grep -oE '[0-9]+x[0-9]+' | tail -n 1)
  dims[$f]=$wh
  px=$(( ${wh%x*} * ${wh#*x} ))
  ((px > largest)) && largest=$px
done
bound_kb=$(( (jobs * largest * 4 * 5 / 2 + 64 * 1024 * 1024) / 1024 ))

printf '%d photos, %d jobs, largest %d pixels; memory bound %d MiB\n\n' "$count" "$jobs" "$largest" $((bound_kb / 1024))
printf '%-34s %9s %9s %12s\n' "case" "wall s" "img/s" "peak MiB"

measure() {  # measure NAME COMMAND...   (runs in a fresh output directory $out)
  local name=$1; shift
  out="$work/out-$RANDOM$RANDOM"; mkdir -p "$out"
  local t0 t1 kb
  t0=$(date +%s%N)
  export out
  /usr/bin/time -f %M -o "$work/rss" bash -c '"$@"' _ "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; echo "$name failed" >&2; }
  t1=$(date +%s%N)
  kb=$(tail -n 1 "$work/rss")
  awk -v n="$name" -v t="$(( t1 - t0 ))" -v c="$count" -v kb="$kb" \
    'BEGIN { s = t / 1e9; printf "%-34s %9.2f %9.2f %12.1f\n", n, s, c / s, kb / 1024 }'
  rm -rf "$out"
}

list="$work/list"; printf '%s\n' "${photos[@]}" > "$list"
for f in "${photos[@]}"; do printf '%s\t%s\n' "$f" "${dims[$f]}"; done > "$work/dims"
out=
export jobs list bin work

cwebp_all() { xargs -P "$jobs" -I{} sh -c 'cwebp -quiet -q 75 -m 5 -sharp_yuv "$1" -o "$2/$(basename "$1").webp"' _ {} "$out" < "$list"; }
cjpeg_all() { xargs -P "$jobs" -I{} sh -c 'djpeg "$1" | cjpeg -quality 78 -progressive -optimize > "$2/$(basename "$1")"' _ {} "$out" < "$list"; }
cwebp_resize_all() {  # cwebp's own rescaler, the longer side brought to 1920 (never enlarged)
  local f wh w h r
  while IFS=$'\t' read -r f wh; do
    w=${wh%x*}; h=${wh#*x}
    if ((w <= 1920 && h <= 1920)); then r=""; elif ((w >= h)); then r="-resize 1920 0"; else r="-resize 0 1920"; fi
    printf 'cwebp -quiet -q 75 -m 5 -sharp_yuv %s %q -o %q\n' "$r" "$f" "$out/$(basename "$f").webp"
  done < "$work/dims" > "$work/resize-cmds"
  xargs -P "$jobs" -d '\n' -n 1 sh -c < "$work/resize-cmds"
}
kestrin() { local p; mapfile -t p < "$list"; "$bin" "${p[@]}" -o "$out" -j "$jobs" "$@"; }

export -f cwebp_all cjpeg_all cwebp_resize_all kestrin

measure "kestrin-cli -f webp -q 75"            kestrin -f webp -q 75
measure "cwebp -q 75 -m 5 -sharp_yuv"          cwebp_all
measure "kestrin-cli -f jpeg -q 78"            kestrin -f jpeg -q 78
measure "djpeg | cjpeg -q 78 -prog -optimize"  cjpeg_all
# The JPEG encoder alone beside libjpeg-turbo's own pipeline, on the same decoded pixels (CPU time, one thread).
cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BENCH=ON -DKESTRIN_TESTS=OFF >/dev/null && cmake --build "$here/build-bench" --target jpeg_bench -j "$(nproc)" >/dev/null && "$here/build-bench/jpeg_bench" 78 "${photos[@]}" | sed 's/^/  jpeg encode: /'
measure "kestrin-cli --resize longest:1920"    kestrin -f webp -q 75 --resize longest:1920
measure "cwebp ... -resize (longest 1920)"     cwebp_resize_all

# Inspection speed: 1,000 files (hard links to the photos), time until the header line appears.
probe="$work/probe"; mkdir -p "$probe"
i=0
while ((i < 1000)); do
  for f in "${photos[@]}"; do
    ((i < 1000)) || break
    ln "$f" "$probe/p$i.jpg" 2>/dev/null || cp "$f" "$probe/p$i.jpg"
    i=$((i + 1))
  done
done
fifo="$work/fifo"; mkfifo "$fifo"
t0=$(date +%s%N)
"$bin" "$probe" -o "$work/probe-out" -j 1 >/dev/null 2>"$fifo" &
pid=$!
read -r header < "$fifo"
t1=$(date +%s%N)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
awk -v t="$(( t1 - t0 ))" -v h="$header" 'BEGIN { printf "\ninspection of 1000 files: %.3f s (%.3f s per 100 files; header: %s)\n", t / 1e9, t / 1e10, h }'
