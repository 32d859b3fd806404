#!/bin/sh
# Makes a test CA, a server certificate it signs for localhost/127.0.0.1, one
# it signs for another name, and a self-signed certificate nobody trusts.
set -eu
mkdir -p "$OUT"
cd "$OUT"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Plovik Test CA" \
  -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf() {
  name=$1 san=$2
  q openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  q openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 3650 -extfile "$name.ext" -out "$name.pem"
}
leaf good "DNS:localhost,IP:127.0.0.1"
leaf wrong_name "DNS:wrong.example"
q openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
  -keyout untrusted.key -out untrusted.pem -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
