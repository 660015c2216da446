#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in the folder given, once: a test
# authority and an intermediate one, server certificates for several names,
# an encrypted key, a chain file, a combined PEM file, DER files and a
# self-signed certificate. Keys are EC P-256 (quick to make); nothing here is
# ever committed.
#   make_test_certificates.sh FOLDER
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
# Test runs in parallel share the folder: one makes it, the others wait.
exec 9>.lock
flock 9
# Made within the last day: still far from expiring.
[ -n "$(find . -maxdepth 1 -name complete -mtime -1)" ] && [ -e ipv6.pem ] && exit 0
rm -f complete

days=30
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
authority_ext=$'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'

# issue NAME SUBJECT SAN ISSUER: NAME.key and NAME.pem signed by ISSUER(.pem/.key)
issue() {
  local name=$1 subject=$2 san=$3 issuer=$4
  key "$name.key"
  openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n' \
    "$san" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days $days -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=UVO Test Authority" -days $days -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

key intermediate.key
openssl req -new -key intermediate.key -subj "/CN=UVO Test Intermediate" -out intermediate.csr 2>/dev/null
printf '%s' "$authority_ext" >intermediate.ext
openssl x509 -req -in intermediate.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days $days \
  -extfile intermediate.ext -out intermediate.pem 2>/dev/null
rm -f intermediate.csr intermediate.ext

issue localhost "/CN=localhost/O=UVO Tests" "DNS:localhost,IP:127.0.0.1" ca
issue alpha "/CN=alpha.test" "DNS:alpha.test" ca
issue beta "/CN=beta.test" "DNS:beta.test" ca
issue gamma "/CN=gamma.test" "DNS:gamma.test" ca
issue ipv6 "/CN=ipv6.test" "IP:::1" ca
# Signed by the intermediate: verifies only when the server sends the chain.
issue chained "/CN=chained.localhost" "DNS:localhost,IP:127.0.0.1" intermediate
cat chained.pem intermediate.pem >chained-chain.pem

# The localhost key under a password, a combined file, and DER forms.
# A wrong password decrypts to garbage whose padding looks valid about once
# in 256 salts (OpenSSL then reports a decoding error, not "bad decrypt"):
# a new salt until both wrong passwords the tests use fail as bad decrypts.
for attempt in $(seq 1 64); do
  openssl pkcs8 -topk8 -in localhost.key -v2 aes-256-cbc -passout pass:'open sesame' -out encrypted.key
  empty=$(openssl pkcs8 -in encrypted.key -passin pass: 2>&1 >/dev/null || true)
  wrong=$(openssl pkcs8 -in encrypted.key -passin pass:'open sesame!' 2>&1 >/dev/null || true)
  [[ $empty == *"bad decrypt"* && $wrong == *"bad decrypt"* ]] && break
  [ "$attempt" -lt 64 ] || { echo "no salt gave bad decrypts" >&2; exit 1; }
done
cat localhost.pem localhost.key >combined.pem
openssl x509 -in localhost.pem -outform DER -out localhost.der
openssl pkey -in localhost.key -outform DER -out localhost-key.der

# Right names, but nobody vouches for it.
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/CN=localhost" -days $days -out selfsigned.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

touch complete
