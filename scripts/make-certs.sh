#!/usr/bin/env bash
# make-certs.sh DIR: a local test certificate authority and the relay's
# certificate for "localhost", made with the openssl command line. Keys are made
# fresh on each machine and never committed. Also writes, for the tests, a
# certificate for another host name and one signed by an unknown authority.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
[[ -f ca.pem && -f server.pem && -f server.key ]] && exit 0
umask 077

issue() {  # name subject-alt-names ca-cert ca-key
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3" -CAkey "$4" -CAcreateserial -days 825 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=Orvalis local test authority" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=Unknown authority" -keyout rogue-ca.key -out rogue-ca.pem 2>/dev/null
issue server "DNS:localhost,IP:127.0.0.1" ca.pem ca.key
issue otherhost "DNS:otherhost.invalid" ca.pem ca.key
issue rogue "DNS:localhost,IP:127.0.0.1" rogue-ca.pem rogue-ca.key
chmod 644 ca.pem
