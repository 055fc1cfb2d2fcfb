#!/bin/sh
# Makes the JKS fixtures with the JDK's keytool (JDK 17). Run from anywhere; the
# files land next to this script. Keys are fresh on every run, so the tests only
# rely on what the script states here (aliases, passwords, key kinds, chain order).
set -eu
cd "$(dirname "$0")"
# The non-ASCII passwords reach keytool through argv; Java decodes argv in the
# locale's charset, so it must be UTF-8.
export LC_ALL=C.UTF-8
rm -f ./*.jks
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

kt() { keytool -storetype JKS "$@"; }
gen() {  # store storepass keypass alias keyalg [extra args...]
  store=$1 sp=$2 kp=$3 alias=$4 alg=$5
  shift 5
  if [ "$alg" = EC ]; then size="-groupname secp256r1"; else size="-keysize 2048"; fi
  # shellcheck disable=SC2086
  kt -genkeypair -keystore "$store" -storepass "$sp" -keypass "$kp" -alias "$alias" \
    -keyalg "$alg" $size -dname "CN=$alias, O=brelvantix tests" -validity 36500 "$@"
}

# One RSA 2048 key; store and key password "storepass".
gen rsa.jks storepass storepass rsa RSA
# One EC P-256 key.
gen ec.jks storepass storepass ec EC
# Key password "keypass" differs from the store password "storepass".
gen keypass.jks storepass keypass signer RSA
# Two key entries, "first" (RSA) and "second" (EC). keytool writes them in its hash
# table order, which puts "second" first in the file.
gen two.jks storepass storepass first RSA
gen two.jks storepass storepass second EC
# A key entry "signer" (EC) and, before it, a trusted certificate entry "other".
gen "$work/other.jks" storepass storepass other RSA
kt -exportcert -keystore "$work/other.jks" -storepass storepass -alias other -file "$work/other.der"
kt -importcert -noprompt -keystore trusted.jks -storepass storepass -alias other -file "$work/other.der"
gen trusted.jks storepass storepass signer EC
# Trusted certificates only.
kt -importcert -noprompt -keystore certonly.jks -storepass storepass -alias other -file "$work/other.der"

# A key "leaf" (RSA) whose chain is leaf, intermediate, root.
gen "$work/root.jks" storepass storepass root RSA -ext bc:c
gen "$work/inter.jks" storepass storepass inter RSA
kt -exportcert -rfc -keystore "$work/root.jks" -storepass storepass -alias root -file "$work/root.pem"
kt -certreq -keystore "$work/inter.jks" -storepass storepass -alias inter -file "$work/inter.csr"
kt -gencert -rfc -keystore "$work/root.jks" -storepass storepass -alias root -ext bc=0 \
  -validity 36500 -infile "$work/inter.csr" -outfile "$work/inter.pem"
gen chain.jks storepass storepass leaf RSA
kt -certreq -keystore chain.jks -storepass storepass -alias leaf -file "$work/leaf.csr"
kt -gencert -rfc -keystore "$work/inter.jks" -storepass storepass -alias inter \
  -validity 36500 -infile "$work/leaf.csr" -outfile "$work/leaf.pem"
cat "$work/leaf.pem" "$work/inter.pem" "$work/root.pem" >"$work/reply.pem"
kt -importcert -noprompt -keystore chain.jks -storepass storepass -alias leaf -file "$work/reply.pem"

# Non-ASCII passwords: "pässwörd" (Latin-1 range) and "pw🔑key" (U+1F511, a
# surrogate pair in UTF-16) for both the store and the key.
gen nonascii.jks 'pässwörd' 'pässwörd' nonascii RSA
gen astral.jks 'pw🔑key' 'pw🔑key' astral EC

kt -list -v -keystore chain.jks -storepass storepass | grep -E '^(Alias|Certificate chain length|Owner)'
