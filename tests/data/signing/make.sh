#!/usr/bin/env bash
# Makes the signing keys and certificates of the end-to-end tests (run from anywhere).
set -euo pipefail
cd "$(dirname "$0")"
make_cert() {  # name, key options...
  local name=$1
  shift
  openssl genpkey "$@" -out "$name.key.pem" 2>/dev/null
  openssl req -new -x509 -key "$name.key.pem" -out "$name.cert.pem" -days 36500 \
    -subj "/CN=brelvantix test $name" -sha256
}
make_cert rsa2048 -algorithm RSA -pkeyopt rsa_keygen_bits:2048
make_cert rsa4096 -algorithm RSA -pkeyopt rsa_keygen_bits:4096
make_cert ec256 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
# A certificate for another key: signing with rsa2048.key.pem and this must fail.
make_cert other2048 -algorithm RSA -pkeyopt rsa_keygen_bits:2048
rm other2048.key.pem
