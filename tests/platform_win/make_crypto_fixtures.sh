#!/bin/sh
# Makes the fixtures of the Windows crypto tests with the openssl tool, so
# every signature, certificate and request the Win32 code reads was made by
# an independent implementation:
#   rsa.spki.der                    RSA-2048 public key of rsa.key
#   msg.sig.{pkcs1-sha256,pkcs1-sha384,pss32-sha256,pssmax-sha256}
#                                   signatures of msg.txt by rsa.key
#   root.der / other-root.der       CA roots (CA:true, keyCertSign)
#   not-ca.der                      a self-signed certificate that is no CA
#   client.der (+ client.spki.der)  leaf under root: clientAuth, CN device-01
#   server.der (+ server.pem, server.key.pem, root.pem)
#                                   leaf under root: serverAuth, localhost
#                                   and proxied/auth.dravix.test (reached
#                                   only through the test proxy)
#   no-eku.der                      leaf under root without EKU
#   pss-leaf.der                    leaf under root signed with RSA-PSS
#   foreign.der                     leaf under other-root
#   under-not-ca.der                leaf issued by not-ca
#   codesign.pem / codesign.key     code-signing leaf under root
#   req.der / req-pss.der           requests for CN req-01 (PKCS #1, PSS)
set -eu
out=$1
openssl=${OPENSSL:-openssl}
mkdir -p "$out"
cd "$out"

key() { "$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

key rsa.key
"$openssl" pkey -in rsa.key -pubout -outform DER -out rsa.spki.der
printf 'dravix signed message\n' > msg.txt
"$openssl" dgst -sha256 -sign rsa.key -out msg.sig.pkcs1-sha256 msg.txt
"$openssl" dgst -sha384 -sign rsa.key -out msg.sig.pkcs1-sha384 msg.txt
"$openssl" dgst -sha256 -sign rsa.key -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
  -out msg.sig.pss32-sha256 msg.txt
"$openssl" dgst -sha256 -sign rsa.key -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:max \
  -out msg.sig.pssmax-sha256 msg.txt

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[notca]
basicConstraints = critical, CA:false
[client]
basicConstraints = CA:false
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:false
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:proxied.dravix.test, DNS:auth.dravix.test, IP:127.0.0.1
[plain]
basicConstraints = CA:false
[codesign]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF

root() {  # name subject section
  key "$1.key"
  "$openssl" req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 \
    -config ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
  "$openssl" x509 -in "$1.pem" -outform DER -out "$1.der"
}
leaf() {  # name subject section issuer [extra x509 options]
  name=$1 subject=$2 section=$3 issuer=$4
  shift 4
  key "$name.key"
  "$openssl" req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
  "$openssl" x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
    -days 30 -sha256 -extfile ext.cnf -extensions "$section" "$@" -out "$name.pem" 2>/dev/null
  "$openssl" x509 -in "$name.pem" -outform DER -out "$name.der"
}

root root "/O=Dravix Test/CN=Dravix Test Root" ca
root other-root "/CN=Other Root" ca
root not-ca "/CN=Not A CA" notca
leaf client "/O=Dravix Test/CN=device-01" client root
leaf server "/CN=localhost" server root
leaf no-eku "/CN=no-eku" plain root
leaf pss-leaf "/CN=pss-leaf" plain root -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
leaf foreign "/CN=foreign" client other-root
leaf under-not-ca "/CN=under-not-ca" plain not-ca
leaf codesign "/O=Dravix Test/CN=Dravix Test Publisher" codesign root
cp server.key server.key.pem
"$openssl" x509 -in client.pem -pubkey -noout | "$openssl" pkey -pubin -outform DER -out client.spki.der

"$openssl" req -new -key rsa.key -subj "/CN=req-01" -outform DER -out req.der
"$openssl" req -new -key rsa.key -subj "/CN=req-01" -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:32 -outform DER -out req-pss.der
touch stamp
