#!/usr/bin/env bash
# Measures the work that spreads over threads against the codecs' own tools, side by side:
#   1. HEIC input: the photos made into HEIC files with heif-enc, then converted to JPEG q78 by
#      kestrin-cli (JOBS workers) and by heif-convert -q 78 (JOBS processes at once);
#   2. one photo alone to AVIF q78: kestrin-cli against avifenc -j (all processors) with our
#      settings (speed 6, quantizer 14, 4:2:0);
#   3. the same AVIF at 1, 2, 3 and all processors' threads through kestrin-cli (-j 1 on one
#      file gives it every processor), whose bytes must not differ.
#   scripts/bench-threads.sh DIR [JOBS [RUNS]]     (JOBS defaults to 8, RUNS to 3; medians printed)
# DIR holds JPEG photos (../shared/bench/make-photos.sh DIR); the first one of 11.5 to 13
# megapixels is the single photo, and 11 photos spread over the folder become HEIC files.
set -euo pipefail

dir=${1:?usage: scripts/bench-threads.sh DIR [JOBS [RUNS]]}
jobs=${2:-8}
runs=${3:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$here/scripts/install-deps.sh"
need=()
command -v heif-convert >/dev/null || need+=(libheif-examples)
command -v avifenc >/dev/null || need+=(libavif-bin)
[ -x /usr/bin/time ] || need+=(time)
command -v file >/dev/null || need+=(file)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" --target kestrin-cli -j "$(nproc)" >/dev/null
bin="$here/build/kestrin-cli"

work=$(mktemp -d /tmp/kestrin-bench-threads.XXXXXX)
trap 'rm -rf "$work"' EXIT

mapfile -t photos < <(find "$dir" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
((${#photos[@]} > 0)) || { echo "no JPEG files in $dir" >&2; exit 1; }
single=
heic_sources=()
step=$(( ${#photos[@]} / 11 )); ((step > 0)) || step=1
for i in "${!photos[@]}"; do
  f=${photos[$i]}
  wh=$(file -b "$f" | grep -oE '[0-9]+x[0-9]+' | tail -n 1)
  px=$(( ${wh%x*} * ${wh#*x} ))
  if [ -z "$single" ] && ((px >= 11500000 && px <= 13000000)); then single=$f; fi
  # Photos spread over the sorted list, for assorted sizes.
  if (( ${#heic_sources[@]} < 11 && i % step == 0 )); then heic_sources+=("$f"); fi
done
[ -n "$single" ] || single=${photos[0]}

heic="$work/heic"; mkdir -p "$heic"
printf '%s\n' "${heic_sources[@]}" | xargs -P "$jobs" -I{} sh -c 'heif-enc -q 50 "$1" -o "$2/$(basename "${1%.*}").heic" >/dev/null' _ {} "$heic"

# median_wall COMMAND...: the median of RUNS wall times in seconds, the command run in a fresh
# output directory $out each time; its peak memory (KiB, largest process) left in $work/peak.
median_wall() {
  local times=() t0 t1 i
  for ((i = 0; i < runs; i++)); do
    out="$work/out-$i"; rm -rf "$out"; mkdir -p "$out"
    export out
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" bash -c '"$@"' _ "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    t1=$(date +%s%N)
    times+=("$(( t1 - t0 ))")
  done
  tail -n 1 "$work/rss" > "$work/peak"
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] / 1e9 }'
}

row() {  # row NAME SECONDS OTHER_SECONDS  (the peak of the first command, measured first)
  awk -v n="$1" -v a="$2" -v b="$3" -v p="$(cat "$work/peak-a")" 'BEGIN { printf "%-44s %8.3f s %8.3f s  ratio %.2f  (peak %.0f MiB)\n", n, a, b, a / b, p / 1024 }'
}

export bin jobs heic work single
heif_convert_all() { ls "$heic"/*.heic | xargs -P "$jobs" -I{} sh -c 'heif-convert -q 78 "$1" "$2/$(basename "$1" .heic).jpg" >/dev/null' _ {} "$out"; }
kestrin_heic() { "$bin" "$heic"/*.heic -o "$out" -f jpeg -q 78 -j "$jobs" --allow-larger; }
kestrin_avif() { "$bin" "$single" -o "$out" -f avif -q 78 --allow-larger "$@"; }
avifenc_all() { avifenc -j "$(nproc)" -s 6 --min 14 --max 14 -y 420 "$single" "$out/a.avif" >/dev/null; }
export -f heif_convert_all kestrin_heic kestrin_avif avifenc_all

echo "$(ls "$heic" | wc -l) HEIC files, $jobs jobs; single photo $(basename "$single"); median of $runs"
a=$(median_wall kestrin_heic); cp "$work/peak" "$work/peak-a"; b=$(median_wall heif_convert_all)
row "HEIC -> JPEG q78 (vs heif-convert -q 78)" "$a" "$b"
a=$(median_wall kestrin_avif); cp "$work/peak" "$work/peak-a"; b=$(median_wall avifenc_all)
row "one photo -> AVIF q78 (vs avifenc -j $(nproc))" "$a" "$b"

# The same photo at several thread shares: a lone file gets every processor, so the share is
# set by the processors the process may run on.
sums=()
for cpus in 1 2 3 "$(nproc)"; do
  out="$work/share-$cpus"; mkdir -p "$out"
  taskset -c "0-$((cpus - 1))" "$bin" "$single" -o "$out" -f avif -q 78 --allow-larger >/dev/null 2>&1
  sums+=("$cpus: $(cat "$out"/*.avif | md5sum | cut -c1-12) $(stat -c %s "$out"/*.avif) bytes")
done
printf 'AVIF bytes by processors: %s\n' "$(IFS=';'; echo "${sums[*]}")"
