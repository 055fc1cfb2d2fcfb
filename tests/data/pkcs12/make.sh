#!/usr/bin/env bash
# Makes the PKCS#12 keystores of the pkcs12 tests with the tools users make them with:
# keytool (JDK 17) and openssl pkcs12 (OpenSSL 3). Every store password is "android".
# Run from anywhere; the outputs land next to this script and are committed. A wrong
# password happens to pass the AES padding test about once in 200 tries: if a rerun makes
# the wrong-password case of openssl-nomac-certpbe.p12 load further, run it again.
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.p12 ./*.pem
PW=android
DAYS=10000

# Keys and self-signed certificates for the openssl-made stores.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.key.pem 2>/dev/null
openssl req -new -x509 -key rsa2048.key.pem -subj "/CN=Pkcs12 Test RSA" -days $DAYS -out rsa2048.cert.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key.pem
openssl req -new -x509 -key ec.key.pem -subj "/CN=Pkcs12 Test EC" -days $DAYS -out ec.cert.pem

export_p12() {  # out, extra openssl options...
  local out=$1
  shift
  openssl pkcs12 -export -inkey rsa2048.key.pem -in rsa2048.cert.pem -passout pass:$PW \
    -out "$out" "$@"
}
export_p12 openssl-default.p12 -name signer
export_p12 openssl-mac-sha1.p12 -name signer -macalg sha1
export_p12 openssl-mac-sha512.p12 -name signer -macalg sha512
export_p12 openssl-aes128.p12 -name signer -keypbe AES-128-CBC -certpbe AES-128-CBC
export_p12 openssl-nomac.p12 -name signer -nomac
export_p12 openssl-nomac-certpbe.p12 -name signer -nomac -certpbe AES-256-CBC
export_p12 openssl-certpbe-none.p12 -name signer -certpbe NONE
export_p12 openssl-unencrypted.p12 -name signer -keypbe NONE -certpbe NONE
export_p12 openssl-name.p12 -name "Release Ключ ΣΟΦΟΣ"
export_p12 openssl-noname.p12
export_p12 openssl-legacy-3des.p12 -name signer -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES
export_p12 openssl-pbes2-3des.p12 -name signer -keypbe des-ede3-cbc -certpbe des-ede3-cbc
if openssl pkcs12 -export -legacy -help >/dev/null 2>&1 && \
   export_p12 openssl-legacy.p12 -name signer -legacy 2>/dev/null; then :; else rm -f openssl-legacy.p12; fi
openssl pkcs12 -export -inkey ec.key.pem -in ec.cert.pem -passout pass:$PW -name ec \
  -out openssl-ec.p12

# A chain: root, intermediate, leaf; the store gets the CA certificates through -certfile
# in the order root, intermediate, so the reader has to order them.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key.pem
openssl req -new -x509 -key root.key.pem -subj "/CN=Pkcs12 Test Root" -days $DAYS \
  -addext basicConstraints=critical,CA:TRUE -out root.cert.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out inter.key.pem
openssl req -new -key inter.key.pem -subj "/CN=Pkcs12 Test Intermediate" -out inter.csr
printf 'basicConstraints=critical,CA:TRUE\n' > ca.ext
openssl x509 -req -in inter.csr -CA root.cert.pem -CAkey root.key.pem -CAcreateserial \
  -days $DAYS -extfile ca.ext -out inter.cert.pem 2>/dev/null
openssl req -new -key rsa2048.key.pem -subj "/CN=Pkcs12 Test Leaf" -out leaf.csr
openssl x509 -req -in leaf.csr -CA inter.cert.pem -CAkey inter.key.pem -CAcreateserial \
  -days $DAYS -out leaf.cert.pem 2>/dev/null
cat root.cert.pem inter.cert.pem > cas.pem
openssl pkcs12 -export -inkey rsa2048.key.pem -in leaf.cert.pem -certfile cas.pem \
  -passout pass:$PW -name chained -out openssl-chain.p12
rm -f inter.csr leaf.csr ca.ext cas.pem ./*.srl root.key.pem inter.key.pem

# keytool: JDK 17 writes PBES2 (PBKDF2-HMAC-SHA256, AES-256-CBC) and an HMAC-SHA256 MAC.
keytool_p12() {  # out, alias, keytool key options...
  local out=$1 alias=$2
  shift 2
  keytool -genkeypair -storetype PKCS12 -keystore "$out" -storepass $PW -alias "$alias" \
    -dname "CN=Pkcs12 Test keytool" -validity $DAYS "$@" 2>/dev/null
}
keytool_p12 keytool-rsa2048.p12 release -keyalg RSA -keysize 2048
keytool_p12 keytool-rsa4096.p12 release -keyalg RSA -keysize 4096
keytool_p12 keytool-ec.p12 release -keyalg EC -groupname secp256r1
# Two key entries in one store.
keytool_p12 keytool-two.p12 first -keyalg EC -groupname secp256r1
keytool_p12 keytool-two.p12 Second -keyalg EC -groupname secp256r1
