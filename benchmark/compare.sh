#!/usr/bin/env bash
# Side-by-side timings on a large APK-like archive (~600 MiB, ~30,000 entries: big stored
# .so files and assets, many small deflated resources, aligned as a build leaves them):
# brelvantix in place, with --out and with --zipalign always --out, against apksigner
# (and zipalign + apksigner for the realigned case), with cp and openssl dgst -sha256 of
# the same file as physical references. Page cache warm; best of RUNS (at most 3 for the
# slow tools).
#
#   benchmark/compare.sh            (needs build/release/brelvantix, python3, openssl,
#                                    apksigner, zipalign, /usr/bin/time)
#   BENCH_DIR=/some/dir RUNS=3 benchmark/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=$root/build/release/brelvantix
keys=$root/tests/data/signing
dir=${BENCH_DIR:-$root/build/bench}
runs=${RUNS:-3}
mkdir -p "$dir"
cd "$dir"

[ -x "$tool" ] || { echo "build the release preset first" >&2; exit 1; }

# SCALE=10 makes a ten times smaller archive (a quick check of the script itself).
scale=${SCALE:-1}
if [ ! -f input.apk ]; then
  echo "making input.apk (~$((600 / scale)) MiB, ~$((30000 / scale)) entries)..." >&2
  python3 "$keys/make_apk.py" input.apk --align --resources $((29950 / scale)) \
    --resource-size 3000 --so 24 --so-size $((16000000 / scale)) --assets 24 \
    --asset-size $((8000000 / scale)) --seed 7
fi
openssl pkcs8 -topk8 -nocrypt -outform DER -in "$keys/rsa2048.key.pem" -out key.pk8
key_args=(--key "$keys/rsa2048.key.pem" --cert "$keys/rsa2048.cert.pem")
apk_args=(--min-sdk-version 24 --v1-signing-enabled false --v4-signing-enabled false
  --key key.pk8 --cert "$keys/rsa2048.cert.pem")

size=$(stat -c %s input.apk)
entries=$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' input.apk)
echo "input.apk: $size bytes, $entries entries, $(nproc) CPUs"
cat input.apk > /dev/null  # warm the page cache

declare -A wall rss
# measure NAME PREPARE COMMAND...: runs PREPARE (untimed) then COMMAND, `runs` times
# (at most 3 times for slow tools), keeping the best wall time and the largest peak RSS.
measure() {
  local name=$1 prepare=$2
  shift 2
  local n=$runs best="" peak=0
  case $name in apksigner*|zipalign*) n=$((runs < 3 ? runs : 3)) ;; esac
  for _ in $(seq "$n"); do
    eval "$prepare"
    local start end ms kb
    start=$(date +%s%N)
    /usr/bin/time -v -o time.txt "$@" >/dev/null 2>cmd.err || { cat cmd.err >&2; return 1; }
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  wall[$name]=$best
  rss[$name]=$peak
  printf '%-34s %8d ms %8d MiB peak RSS\n' "$name" "$best" $((peak / 1024))
}

measure "cp" "rm -f copy.apk" cp input.apk copy.apk
measure "openssl dgst -sha256" ":" openssl dgst -sha256 input.apk
measure "brelvantix in place" "cp input.apk work.apk; cat work.apk >/dev/null" \
  "$tool" "${key_args[@]}" work.apk
measure "brelvantix --out" "rm -f out.apk" "$tool" "${key_args[@]}" --out out.apk input.apk
measure "brelvantix --zipalign always --out" "rm -f out2.apk" \
  "$tool" "${key_args[@]}" --zipalign always --out out2.apk input.apk
measure "apksigner sign" "rm -f as.apk" apksigner sign "${apk_args[@]}" --out as.apk input.apk
measure "zipalign -f -p 4" "rm -f za.apk" zipalign -f -p 4 input.apk za.apk
measure "apksigner sign (after zipalign)" "rm -f zas.apk" \
  apksigner sign "${apk_args[@]}" --out zas.apk za.apk

for f in work.apk out.apk out2.apk; do
  apksigner verify --min-sdk-version 24 "$f" >/dev/null && zipalign -c -p 4 "$f" ||
    { echo "$f does not verify" >&2; exit 1; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
echo "ratios (goal in brackets):"
echo "  apksigner / in place                      $(ratio "${wall[apksigner sign]}" "${wall[brelvantix in place]}")x  [>= 20]"
echo "  openssl dgst / in place                   $(ratio "${wall[openssl dgst -sha256]}" "${wall[brelvantix in place]}")x  [>= 5]"
echo "  --out / cp                                $(ratio "${wall[brelvantix --out]}" "${wall[cp]}")x  [<= 1.3]"
echo "  --zipalign always --out / cp              $(ratio "${wall[brelvantix --zipalign always --out]}" "${wall[cp]}")x  [<= 1.5]"
echo "  (zipalign + apksigner) / always --out     $(ratio $(( ${wall[zipalign -f -p 4]} + ${wall[apksigner sign (after zipalign)]} )) "${wall[brelvantix --zipalign always --out]}")x"
echo "  peak RSS, ours (max of three runs)        $(( $(printf '%s\n' "${rss[brelvantix in place]}" "${rss[brelvantix --out]}" "${rss[brelvantix --zipalign always --out]}" | sort -n | tail -1) / 1024 )) MiB  [< 64]"
