#!/bin/sh
# Regenerates the key and certificate fixtures of keys_test and crypto_test with the
# openssl command-line tool. The outputs are committed; rerun only to change them.
set -eu
cd "$(dirname "$0")"
o() { openssl "$@" 2>/dev/null; }
selfsign() { o req -x509 -new -key "$1" -subj "/CN=$2" -days 36500 -out "$3"; }

# RSA: every size the loader must judge, and exponent 3.
for bits in 1024 2048 3072 4096 8192; do
  o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa$bits.pk8.pem
  o pkey -in rsa$bits.pk8.pem -traditional -out rsa$bits.pkcs1.pem
  selfsign rsa$bits.pk8.pem rsa$bits rsa$bits.crt.pem
done
o pkcs8 -topk8 -nocrypt -in rsa2048.pk8.pem -outform DER -out rsa2048.pk8.der
o rsa -in rsa2048.pk8.pem -traditional -outform DER -out rsa2048.pkcs1.der
o x509 -in rsa2048.crt.pem -outform DER -out rsa2048.crt.der
o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out rsa2048e3.pk8.pem
selfsign rsa2048e3.pk8.pem rsa2048e3 rsa2048e3.crt.pem
# Encrypted PKCS#8.
o pkcs8 -topk8 -in rsa2048.pk8.pem -v2 aes-128-cbc -passout pass:secret -out rsa2048.enc.pem
o pkcs8 -topk8 -in rsa2048.pk8.pem -v2 aes-128-cbc -passout pass:secret -outform DER -out rsa2048.enc.der

# EC P-256: PKCS#8, SEC1, both with and without the public key; a second key for
# mismatches; P-384.
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pk8.pem
o ec -in p256.pk8.pem -out p256.sec1.pem
o ec -in p256.pk8.pem -outform DER -out p256.sec1.der
o pkcs8 -topk8 -nocrypt -in p256.pk8.pem -outform DER -out p256.pk8.der
o ec -in p256.pk8.pem -no_public -out p256.sec1-nopub.pem
o pkcs8 -topk8 -nocrypt -in p256.sec1-nopub.pem -out p256.pk8-nopub.pem
o ec -in p256.pk8.pem -param_enc explicit -out p256.sec1-explicit.pem
selfsign p256.pk8.pem p256 p256.crt.pem
o x509 -in p256.crt.pem -outform DER -out p256.crt.der
o pkcs8 -topk8 -in p256.pk8.pem -v2 aes-256-cbc -passout pass:secret -out p256.enc.pem
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256b.pk8.pem
selfsign p256b.pk8.pem p256b p256b.crt.pem
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pk8.pem
o ec -in p384.pk8.pem -out p384.sec1.pem
selfsign p384.pk8.pem p384 p384.crt.pem

# A chain of three: root, intermediate, leaf (P-256 leaf key).
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca-root.key.pem
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca-inter.key.pem
o req -x509 -new -key ca-root.key.pem -subj "/CN=Root" -days 36500 -out ca-root.crt.pem
o req -new -key ca-inter.key.pem -subj "/CN=Intermediate" -out ca-inter.csr
o x509 -req -in ca-inter.csr -CA ca-root.crt.pem -CAkey ca-root.key.pem -set_serial 2 \
  -days 36500 -out ca-inter.crt.pem
o req -new -key p256.pk8.pem -subj "/CN=Leaf" -out leaf.csr
o x509 -req -in leaf.csr -CA ca-inter.crt.pem -CAkey ca-inter.key.pem -set_serial 3 \
  -days 36500 -out leaf.crt.pem
cat leaf.crt.pem ca-inter.crt.pem ca-root.crt.pem > chain3.pem
for c in leaf ca-inter ca-root; do o x509 -in $c.crt.pem -outform DER; done > chain3.der
rm -f ca-inter.csr leaf.csr ca-root.key.pem ca-inter.key.pem ca-inter.crt.pem ca-root.crt.pem leaf.crt.pem

# One file with both the key and its certificate.
cat p256.sec1.pem p256.crt.pem > p256.combined.pem
