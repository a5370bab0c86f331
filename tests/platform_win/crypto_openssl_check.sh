#!/bin/sh
# Runs after the Windows crypto tests: the openssl tool verifies the
# signatures and requests that an NCrypt machine key made under Windows.
# Every file must be there; a missing one means the Windows side failed.
set -eu
out=$1
openssl=${OPENSSL:-openssl}
cd "$out"
"$openssl" pkey -pubin -inform DER -in ncrypt.spki.der -out ncrypt.spki.pem
"$openssl" pkey -pubin -inform DER -in ncrypt-req.spki.der -out ncrypt-req.spki.pem
"$openssl" dgst -sha256 -verify ncrypt.spki.pem -signature ncrypt.pkcs1-sha256.sig ncrypt.msg
"$openssl" dgst -sha384 -verify ncrypt.spki.pem -signature ncrypt.pkcs1-sha384.sig ncrypt.msg
"$openssl" dgst -sha256 -verify ncrypt.spki.pem -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:32 -signature ncrypt.pss-sha256.sig ncrypt.msg
for req in ncrypt-req.der ncrypt-req-pss.der; do
  "$openssl" req -inform DER -in "$req" -verify -noout
  "$openssl" req -inform DER -in "$req" -noout -subject | grep -q "CN *= *11111111-2222-4333-8444-555555555555"
  # The request carries the machine key it was signed with.
  "$openssl" req -inform DER -in "$req" -noout -pubkey | cmp -s - ncrypt-req.spki.pem
done
echo "openssl accepted the NCrypt signatures and requests"
