#!/usr/bin/env bash
# What signing in place costs now that a success is on disk when it is reported: the
# input's tail (and, after a rewrite, the new file and the directory) is flushed before
# the run ends. On a large APK-like archive (~600 MiB, ~30,000 entries), best of RUNS:
#   - re-signing an APK whose pages are clean (synced before the run): only the tail
#     goes to the disk;
#   - signing an APK written just before the run (a build's fresh output, its pages
#     dirty): the flush writes the whole file, which the kernel would otherwise have
#     written some seconds later;
#   - an in-place rewrite (misaligned stored entries), clean input: the whole new file
#     is written and flushed.
#
#   benchmark/in_place.sh                      (needs build/release/brelvantix, python3)
#   TOOL=/other/brelvantix BENCH_DIR=/some/dir RUNS=5 benchmark/in_place.sh
# The file system of BENCH_DIR is what is measured (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=${TOOL:-$root/build/release/brelvantix}
keys=$root/tests/data/signing
dir=${BENCH_DIR:-$root/build/bench}
runs=${RUNS:-5}
scale=${SCALE:-1}
mkdir -p "$dir"
cd "$dir"
[ -x "$tool" ] || { echo "build the release preset first" >&2; exit 1; }
key_args=(--key "$keys/rsa2048.key.pem" --cert "$keys/rsa2048.cert.pem")

if [ ! -f input.apk ]; then
  echo "making input.apk (~$((600 / scale)) MiB)..." >&2
  python3 "$keys/make_apk.py" input.apk --align --resources $((29950 / scale)) \
    --resource-size 3000 --so 24 --so-size $((16000000 / scale)) --assets 24 \
    --asset-size $((8000000 / scale)) --seed 7
fi
if [ ! -f misaligned.apk ]; then
  python3 "$keys/make_apk.py" misaligned.apk --misalign 1 --resources $((29950 / scale)) \
    --resource-size 3000 --so 24 --so-size $((16000000 / scale)) --assets 24 \
    --asset-size $((8000000 / scale)) --seed 7
fi
"$tool" "${key_args[@]}" --out signed.apk input.apk

# measure NAME PREPARE: runs PREPARE (untimed), then the tool in place on work.apk.
measure() {
  local name=$1 prepare=$2 best=""
  for _ in $(seq "$runs"); do
    eval "$prepare"
    local start end ms
    start=$(date +%s%N)
    "$tool" "${key_args[@]}" work.apk
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  printf '%-48s %8d ms\n' "$name" "$best"
}

echo "$tool on $(df --output=fstype . | tail -1), $(stat -c %s input.apk) bytes"
# cat, not cp: cp may copy inside the file system without dirtying the new file's pages.
measure "re-sign in place, pages clean" "rm -f work.apk; cat signed.apk >work.apk; sync"
measure "sign in place, written just before" "sync; rm -f work.apk; cat input.apk >work.apk"
measure "rewrite in place, pages clean" "rm -f work.apk; cat misaligned.apk >work.apk; sync"
rm -f work.apk
