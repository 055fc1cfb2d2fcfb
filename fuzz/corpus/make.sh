#!/usr/bin/env bash
# Rebuilds the seed corpora of the fuzz targets from the test fixtures, plus a few small
# APKs made with the test APK maker and signed by the tool (for the old signing block).
# Needs python3, openssl and a release build (build/release/brelvantix).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
data="$root/tests/data"
tool="$root/build/release/brelvantix"
cd "$here"
rm -rf zip_cd_fuzz job_layout_fuzz align_fuzz rewrite_fuzz der_fuzz pem_fuzz key_material_fuzz \
  jks_fuzz pkcs12_fuzz password_file_fuzz
mkdir -p zip_cd_fuzz job_layout_fuzz align_fuzz rewrite_fuzz der_fuzz pem_fuzz key_material_fuzz \
  jks_fuzz pkcs12_fuzz password_file_fuzz
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Small APKs: plain, aligned, misaligned, with stale entries, with .so pages, signed.
small="--resources 3 --resource-size 300 --so 2 --so-size 2500 --assets 2 --asset-size 700"
mk() { python3 "$data/signing/make_apk.py" "$tmp/$1.apk" $small "${@:2}"; }
mk plain
mk aligned --align --page 4096
mk misaligned --align --page 4096 --misalign 1
mk stale --dir --v1 --seed 2
mk unaligned-so --so 3 --seed 3
cp "$tmp/aligned.apk" "$tmp/signed.apk"
"$tool" --key "$data/keys/p256.pk8.pem" --cert "$data/keys/p256.crt.pem" --zipalign false \
  "$tmp/signed.apk"
# The smallest archive: an empty end-of-central-directory record, and one with a comment.
printf 'PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' >"$tmp/empty.apk"
printf 'PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\0abc' >"$tmp/comment.apk"

for apk in "$tmp"/*.apk; do
  name="$(basename "$apk" .apk)"
  cp "$apk" "job_layout_fuzz/$name"
  # The first byte picks the page size: 16 KiB and 4 KiB.
  { printf '\x02'; cat "$apk"; } >"align_fuzz/$name"
  { printf '\x01'; cat "$apk"; } >"rewrite_fuzz/$name"
  python3 - "$apk" "zip_cd_fuzz/$name" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
i = b.rfind(b"PK\x05\x06")
size, off = struct.unpack_from("<II", b, i + 12)
open(sys.argv[2], "wb").write(b[off:off + size])
PY
done

# DER: certificates, keys, keystores.
for f in rsa2048.crt.der p256.crt.der p256.pk8.der p256.sec1.der rsa2048.pkcs1.der \
  rsa2048.enc.der chain3.der; do
  cp "$data/keys/$f" "der_fuzz/$f"
done
cp "$data/pkcs12/openssl-ec.p12" der_fuzz/

# PEM files of every kind the tool reads.
for f in p256.combined.pem p256.enc.pem p256.pk8.pem p256.sec1.pem rsa2048.pkcs1.pem \
  chain3.pem p256.crt.pem; do
  cp "$data/keys/$f" "pem_fuzz/$f"
done

# Key material: label byte, 16-bit key length, key DER, certificate DER(s).
km() {  # name label-byte key.der cert.der
  python3 - "$data/keys/$3" "$data/keys/$4" "key_material_fuzz/$1" "$2" <<'PY'
import sys
k = open(sys.argv[1], "rb").read(); c = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(bytes([int(sys.argv[4])]) + len(k).to_bytes(2, "big") + k + c)
PY
}
km rsa-pk8 1 rsa2048.pk8.der rsa2048.crt.der
km rsa-pkcs1 2 rsa2048.pkcs1.der rsa2048.crt.der
km ec-pk8 1 p256.pk8.der p256.crt.der
km ec-sec1 3 p256.sec1.der p256.crt.der
km rsa-enc 0 rsa2048.enc.der rsa2048.crt.der
km ec-chain 129 p256.pk8.der chain3.der

cp "$data/jks/"*.jks jks_fuzz/

# PKCS#12: the fixtures, plus quick ones (iteration count 1) so that mutations run fast.
for f in openssl-default.p12 openssl-ec.p12 openssl-aes128.p12 openssl-chain.p12 keytool-ec.p12 \
  openssl-nomac.p12; do
  [ -f "$data/pkcs12/$f" ] && cp "$data/pkcs12/$f" pkcs12_fuzz/
done
openssl pkcs12 -export -inkey "$data/pkcs12/ec.key.pem" -in "$data/pkcs12/ec.cert.pem" \
  -passout pass:android -name key -noiter -nomaciter -out pkcs12_fuzz/quick-ec.p12
openssl pkcs12 -export -inkey "$data/pkcs12/ec.key.pem" -in "$data/pkcs12/ec.cert.pem" \
  -passout pass:android -name key -noiter -nomac -certpbe NONE -out pkcs12_fuzz/quick-nomac.p12

# Password files.
printf 'android\n' >password_file_fuzz/lf
printf 'android\r\n' >password_file_fuzz/crlf
printf 'first\nsecond\n' >password_file_fuzz/two-lines
printf 'p\xc3\xa4ss' >password_file_fuzz/utf8-no-newline
printf '\xff\xfe\n' >password_file_fuzz/not-utf8
: >password_file_fuzz/empty
