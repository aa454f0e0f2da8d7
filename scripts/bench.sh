#!/usr/bin/env bash
# shellcheck disable=SC2016  # the per-file scripts are expanded by the sh that xargs starts
# Benchmarks kestrin-cli against the codecs' own command-line tools on a folder of JPEG photos.
#   scripts/bench.sh DIR [JOBS]     (JOBS defaults to 8)
#   BENCH_CASES="avif heic" scripts/bench.sh DIR     runs only the cases named (default: all)
# Make a folder of real photographs with ../shared/bench/make-photos.sh DIR.
# Each case runs kestrin-cli with JOBS workers beside the codec's tool run as JOBS processes (xargs -P)
# on the same files, and prints wall time, images per second, peak memory (maximum resident set size:
# of the whole kestrin-cli process, and of the largest single process for the per-file tools) and the
# bytes written. kestrin-cli gets --allow-larger, so that both sides write every file. Every output is
# checked: one file per input, of the right type for `file`, and readable by libvips.
#
# Cases (BENCH_CASES, separated by spaces or commas):
#   webp           lossy WebP q75            cwebp -q 75 -m 5 -sharp_yuv
#   jpeg           JPEG q78                  djpeg | cjpeg -quality 78 -progressive -optimize
#   resize         WebP q75, longest 1920    cwebp ... -resize
#   avif           AVIF q78                  avifenc -s 6 at kestrin-cli's quantizer, 4:2:0  (PNG inputs)
#   png-palette    palette PNG q78           pngquant --speed 3 --floyd=0.6 160              (PNG inputs)
#   webp-lossless  lossless WebP             cwebp -lossless -q 100 -m 5
#   tiff           TIFF q78 (JPEG inside)    vips tiffsave --compression jpeg --Q 78
#   tiff-lossless  lossless TIFF             vips tiffsave --compression lzw --predictor horizontal
#   png-lossless   lossless PNG              vips copy (PNG at compression 9, every filter)
#   heic           HEIC to JPEG q78          heif-convert -q 78 (HEIC files made with heif-enc)
#   single         one photo of about 12 megapixels to every format, the tools given all cores
#   inspect        time until the header line for 1,000 files
# "PNG inputs": the photos decoded once to PNG beforehand (vips, compression 1), so that both sides
# encode the same pixels from a file both can read; only the encode is timed.
set -euo pipefail

dir=${1:?usage: scripts/bench.sh DIR [JOBS]}
jobs=${2:-8}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
started=$(date +%s)

all_cases=(webp jpeg resize avif png-palette webp-lossless tiff tiff-lossless png-lossless heic single inspect)
chosen=${BENCH_CASES:-${all_cases[*]}}
read -r -a cases <<< "${chosen//,/ }"
for c in "${cases[@]}"; do
  [[ " ${all_cases[*]} " == *" $c "* ]] || { echo "bench.sh: unknown case '$c'; the cases are: ${all_cases[*]}" >&2; exit 2; }
done
want() { [[ " ${cases[*]} " == *" $1 "* ]]; }

# The tools, and the Debian package of each.
declare -A package_of=(
  [cwebp]=webp [cjpeg]=libjpeg-turbo-progs [djpeg]=libjpeg-turbo-progs [avifenc]=libavif-bin
  [pngquant]=pngquant [vips]=libvips-tools [vipsheader]=libvips-tools [heif-enc]=libheif-examples
  [heif-convert]=libheif-examples [file]=file [/usr/bin/time]=time
)
missing_packages() {
  local t
  for t in "${!package_of[@]}"; do command -v "$t" >/dev/null || echo "${package_of[$t]}"; done | sort -u
}
"$here/scripts/install-deps.sh"
mapfile -t need < <(missing_packages)
if ((${#need[@]})); then
  echo "installing: ${need[*]}" >&2
  sudo=; [[ $(id -u) -eq 0 ]] || sudo=sudo
  { $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null; } ||
    { echo "bench.sh: could not install ${need[*]}; install them and run again" >&2; exit 1; }
fi
for t in "${!package_of[@]}"; do
  command -v "$t" >/dev/null || { echo "bench.sh: $t is missing (Debian package ${package_of[$t]})" >&2; exit 1; }
done
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" --target kestrin-cli -j "$(nproc)" >/dev/null
bin="$here/build/kestrin-cli"

mapfile -t photos < <(find "$dir" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort)
count=${#photos[@]}
((count > 0)) || { echo "no JPEG files in $dir" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrin-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Largest decoded image (4 bytes a pixel) and the memory bound it implies; the photo nearest to
# 12 megapixels for the single-image case.
largest=0 single_photo='' single_gap=-1
declare -A dims
for f in "${photos[@]}"; do
  wh=$(file -b "$f" | grep -oE '[0-9]+x[0-9]+' | tail -n 1)
  dims[$f]=$wh
  px=$(( ${wh%x*} * ${wh#*x} ))
  ((px > largest)) && largest=$px
  gap=$(( px > 12000000 ? px - 12000000 : 12000000 - px ))
  ((single_gap < 0 || gap < single_gap)) && { single_gap=$gap; single_photo=$f; }
done
bound_kb=$(( (jobs * largest * 4 * 5 / 2 + 64 * 1024 * 1024) / 1024 ))

list="$work/list"; printf '%s\n' "${photos[@]}" > "$list"
for f in "${photos[@]}"; do printf '%s\t%s\n' "$f" "${dims[$f]}"; done > "$work/dims"
photo_list=$list
out='' n=$count
avif_threads=1 webp_mt=''
# kestrin-cli's AVIF quantizer for quality 78: round((100 - q) * 63 / 100).
avif_q=$(( ((100 - 78) * 63 + 50) / 100 ))
export jobs list bin work avif_threads webp_mt avif_q

# per_file EXT SCRIPT: runs `sh -c SCRIPT _ INPUT OUTPUT` for every file of $list, $jobs at a time,
# where OUTPUT is $out/NAME.EXT.
per_file() {
  local f
  while IFS= read -r f; do
    printf '%s\0%s\0' "$f" "$out/$(basename "${f%.*}").$1"
  done < "$list" | xargs -0 -n 2 -P "$jobs" sh -c "$2" _
}
# relist LIST DEST EXT: the files of LIST as named in DEST with extension EXT, as per_file names them.
relist() {
  local f
  while IFS= read -r f; do f=$(basename "$f"); printf '%s\n' "$2/${f%.*}.$3"; done < "$1"
}
# to_png LIST DEST: the files of LIST decoded to PNG in DEST (compression 1, no metadata), listed in DEST.list.
to_png() {
  mkdir -p "$2"
  list=$1 out=$2 per_file png 'vips copy "$1" "$2[compression=1,strip]"' 2>"$work/err" ||
    { tail -n 5 "$work/err" >&2; echo "bench.sh: vips failed to decode the photos to PNG" >&2; exit 1; }
  relist "$1" "$2" png > "$2.list"
}

cwebp_all() { per_file webp 'cwebp -quiet $webp_mt -q 75 -m 5 -sharp_yuv "$1" -o "$2"'; }
cjpeg_all() { per_file jpg 'djpeg "$1" | cjpeg -quality 78 -progressive -optimize > "$2"'; }
cwebp_resize_all() {  # cwebp's own rescaler, the longer side brought to 1920 (never enlarged)
  local f wh w h r
  while IFS=$'\t' read -r f wh; do
    w=${wh%x*}; h=${wh#*x}
    if ((w <= 1920 && h <= 1920)); then r=""; elif ((w >= h)); then r="-resize 1920 0"; else r="-resize 0 1920"; fi
    printf 'cwebp -quiet -q 75 -m 5 -sharp_yuv %s %q -o %q\n' "$r" "$f" "$out/$(basename "$f").webp"
  done < "$work/dims" > "$work/resize-cmds"
  xargs -P "$jobs" -d '\n' -n 1 sh -c < "$work/resize-cmds"
}
avifenc_all() { per_file avif 'avifenc -j "$avif_threads" -s 6 --min "$avif_q" --max "$avif_q" -y 420 "$1" "$2"'; }
pngquant_all() { per_file png 'pngquant --speed 3 --floyd=0.6 160 --output "$2" -- "$1"'; }
cwebp_lossless_all() { per_file webp 'cwebp -quiet $webp_mt -lossless -q 100 -m 5 "$1" -o "$2"'; }
vips_tiff_all() { per_file tif 'vips tiffsave "$1" "$2" --compression jpeg --Q 78'; }
vips_tiff_lossless_all() { per_file tif 'vips tiffsave "$1" "$2" --compression lzw --predictor horizontal'; }
vips_png_all() { per_file png 'vips copy "$1" "$2[compression=9,filter=all]"'; }
heif_convert_all() { per_file jpg 'heif-convert -q 78 "$1" "$2"'; }
kestrin() { local p; mapfile -t p < "$list"; "$bin" "${p[@]}" -o "$out" -j "$jobs" --allow-larger "$@"; }

export -f per_file cwebp_all cjpeg_all cwebp_resize_all avifenc_all pngquant_all cwebp_lossless_all \
  vips_tiff_all vips_tiff_lossless_all vips_png_all heif_convert_all kestrin

# check_outputs NAME TYPE: $out holds $n files, each of TYPE for `file` and readable by libvips.
check_outputs() {
  local name=$1 type=$2 found bad
  found=$(find "$out" -type f | wc -l)
  if ((found != n)); then
    echo "bench.sh: $name wrote $found files for $n inputs" >&2
    return 1
  fi
  bad=$(find "$out" -type f -print0 | xargs -0 -n 8 -P "$jobs" sh -c '
    type=$1; shift
    for f; do
      file -b "$f" | grep -q "$type" && vipsheader "$f" >/dev/null 2>&1 || echo "$f: $(file -b "$f")"
    done' _ "$type")
  if [[ -n $bad ]]; then
    printf 'bench.sh: %s wrote files that are not valid %s images:\n%s\n' "$name" "$type" "$(head -n 5 <<< "$bad")" >&2
    return 1
  fi
}

failures=0
# measure NAME TYPE COMMAND...: runs COMMAND with a fresh output directory $out, prints its row, checks
# what it wrote (TYPE as for check_outputs).
measure() {
  local name=$1 type=$2; shift 2
  out="$work/out"; rm -rf "$out"; mkdir -p "$out"
  export out
  local t0 t1 kb bytes
  t0=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$work/rss" bash -c '"$@"' _ "$@" >/dev/null 2>"$work/err"; then
    printf '%-44s failed (exit status %s); its last messages:\n' "$name" "$(grep -oE '[0-9]+$' "$work/rss" | head -n 1)"
    tail -n 5 "$work/err" | sed 's/^/    /'
    failures=$((failures + 1))
    return 0
  fi
  t1=$(date +%s%N)
  kb=$(tail -n 1 "$work/rss")
  bytes=$(find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
  awk -v name="$name" -v t="$(( t1 - t0 ))" -v c="$n" -v kb="$kb" -v b="$bytes" \
    'BEGIN { s = t / 1e9; printf "%-44s %9.2f %9.2f %12.1f %14s\n", name, s, c / s, kb / 1024, b }'
  check_outputs "$name" "$type" || failures=$((failures + 1))
  rm -rf "$out"
}

printf '%d photos, %d jobs, largest %d pixels; memory bound %d MiB\n' "$count" "$jobs" "$largest" $((bound_kb / 1024))
if want avif || want png-palette || want single; then
  t0=$(date +%s)
  if want avif || want png-palette; then to_png "$photo_list" "$work/png"; else printf '%s\n' "$single_photo" > "$work/single-jpeg"; to_png "$work/single-jpeg" "$work/png"; fi
  echo "PNG copies for the AVIF and palette rows made in $(( $(date +%s) - t0 )) s (not counted)"
fi
printf '\n%-44s %9s %9s %12s %14s\n' "case" "wall s" "img/s" "peak MiB" "out bytes"

if want webp; then
  measure "kestrin-cli -f webp -q 75"                    Web/P kestrin -f webp -q 75
  measure "cwebp -q 75 -m 5 -sharp_yuv"                  Web/P cwebp_all
fi
if want jpeg; then
  measure "kestrin-cli -f jpeg -q 78"                    JPEG kestrin -f jpeg -q 78
  measure "djpeg | cjpeg -q 78 -prog -optimize"          JPEG cjpeg_all
  # The JPEG encoder alone beside libjpeg-turbo's own pipeline, on the same decoded pixels (CPU time, one thread).
  cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BENCH=ON -DKESTRIN_TESTS=OFF >/dev/null &&
    cmake --build "$here/build-bench" --target jpeg_bench -j "$(nproc)" >/dev/null &&
    "$here/build-bench/jpeg_bench" 78 "${photos[@]}" | sed 's/^/  jpeg encode: /'
fi
if want resize; then
  measure "kestrin-cli --resize longest:1920"            Web/P kestrin -f webp -q 75 --resize longest:1920
  measure "cwebp ... -resize (longest 1920)"             Web/P cwebp_resize_all
fi
if want avif; then
  list="$work/png.list"
  measure "kestrin-cli -f avif -q 78 (PNG in)"           AVIF kestrin -f avif -q 78
  measure "avifenc -j 1 -s 6 --min $avif_q --max $avif_q -y 420" AVIF avifenc_all
  list=$photo_list
fi
if want png-palette; then
  list="$work/png.list"
  measure "kestrin-cli -f png -q 78 (PNG in)"            colormap kestrin -f png -q 78
  measure "pngquant --speed 3 --floyd=0.6 160"           colormap pngquant_all
  list=$photo_list
fi
if want webp-lossless; then
  measure "kestrin-cli -f webp --lossless"               Web/P kestrin -f webp --lossless
  measure "cwebp -lossless -q 100 -m 5"                  Web/P cwebp_lossless_all
fi
if want tiff; then
  measure "kestrin-cli -f tiff -q 78"                    TIFF kestrin -f tiff -q 78
  measure "vips tiffsave --compression jpeg --Q 78"      TIFF vips_tiff_all
fi
if want tiff-lossless; then
  measure "kestrin-cli -f tiff --lossless"               TIFF kestrin -f tiff --lossless
  measure "vips tiffsave lzw, predictor horizontal"      TIFF vips_tiff_lossless_all
fi
if want png-lossless; then
  measure "kestrin-cli -f png --lossless"                PNG kestrin -f png --lossless
  measure "vips copy x.png[compression=9,filter=all]"    PNG vips_png_all
fi

if want heic; then
  # HEIC copies of the photos, made once (x265's fastest preset keeps this step short).
  t0=$(date +%s)
  mkdir -p "$work/heic"
  out="$work/heic" per_file heic 'heif-enc -q 78 -p preset=ultrafast "$1" -o "$2" >/dev/null' 2>"$work/err" ||
    { tail -n 5 "$work/err" >&2; echo "bench.sh: heif-enc failed to make the HEIC files" >&2; exit 1; }
  relist "$photo_list" "$work/heic" heic > "$work/heic.list"
  printf '\nHEIC input: %d files made with heif-enc -q 78 in %d s (not counted)\n' "$count" $(( $(date +%s) - t0 ))
  list="$work/heic.list"
  measure "kestrin-cli -f jpeg -q 78 (HEIC in)"          JPEG kestrin -f jpeg -q 78
  measure "heif-convert -q 78"                           JPEG heif_convert_all
  list=$photo_list
fi

if want single; then
  # One photo alone: kestrin-cli as always, the tools given every core they can use (libvips takes all
  # of them by default; pngquant and djpeg | cjpeg have no threads).
  printf '\nsingle image: %s (%s), the tools given all %d cores where they can use them\n' \
    "$(basename "$single_photo")" "${dims[$single_photo]}" "$(nproc)"
  n=1 avif_threads=$(nproc) webp_mt=-mt
  printf '%s\n' "$single_photo" > "$work/single.list"
  relist "$work/single.list" "$work/png" png > "$work/single-png.list"
  list="$work/single-png.list"
  measure "kestrin-cli -f avif -q 78 (PNG in)"           AVIF kestrin -f avif -q 78
  measure "avifenc -j $avif_threads -s 6 --min $avif_q --max $avif_q -y 420" AVIF avifenc_all
  measure "kestrin-cli -f png -q 78 (PNG in)"            colormap kestrin -f png -q 78
  measure "pngquant --speed 3 --floyd=0.6 160"           colormap pngquant_all
  list="$work/single.list"
  measure "kestrin-cli -f webp -q 75"                    Web/P kestrin -f webp -q 75
  measure "cwebp -mt -q 75 -m 5 -sharp_yuv"              Web/P cwebp_all
  measure "kestrin-cli -f webp --lossless"               Web/P kestrin -f webp --lossless
  measure "cwebp -mt -lossless -q 100 -m 5"              Web/P cwebp_lossless_all
  measure "kestrin-cli -f jpeg -q 78"                    JPEG kestrin -f jpeg -q 78
  measure "djpeg | cjpeg -q 78 -prog -optimize"          JPEG cjpeg_all
  measure "kestrin-cli -f tiff -q 78"                    TIFF kestrin -f tiff -q 78
  measure "vips tiffsave --compression jpeg --Q 78"      TIFF vips_tiff_all
  measure "kestrin-cli -f tiff --lossless"               TIFF kestrin -f tiff --lossless
  measure "vips tiffsave lzw, predictor horizontal"      TIFF vips_tiff_lossless_all
  measure "kestrin-cli -f png --lossless"                PNG kestrin -f png --lossless
  measure "vips copy x.png[compression=9,filter=all]"    PNG vips_png_all
  n=$count avif_threads=1 webp_mt='' list=$photo_list
fi

if want inspect; then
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
fi

printf '\nwhole run: %d s\n' $(( $(date +%s) - started ))
if ((failures)); then
  echo "bench.sh: $failures case(s) failed, see above" >&2
  exit 1
fi
