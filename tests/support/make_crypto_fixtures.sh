#!/bin/sh
# Makes the fixtures of the certificate and crypto tests with the openssl
# tool, so every signature, certificate and request the code under test
# reads was made by an independent implementation. The certificate tests
# (tests/x509) read them on both builds; the Windows platform tests use the
# server and code-signing material too.
#   rsa.spki.der                    RSA-2048 public key of rsa.key
#   rsa.modulus                     its modulus in hex (exponent 65537)
#   msg.sig.{pkcs1-sha256,pkcs1-sha384,pss32-sha256,pssmax-sha256}
#                                   signatures of msg.txt by rsa.key
#   root.der / other-root.der       CA roots (CA:true, keyCertSign)
#   root-other-key.der              root's name with another key
#   not-ca.der                      a self-signed certificate that is no CA
#   client.der (+ client.spki.der)  leaf under root: clientAuth, CN device-01
#   server.der (+ server.pem, server.key.pem, root.pem)
#                                   leaf under root: serverAuth, localhost
#                                   and proxied/auth.dravix.test (reached
#                                   only through the test proxy)
#   no-eku.der                      leaf under root without EKU
#   no-constraints.der              leaf under root without basic constraints
#   any-eku.der                     leaf under root for any purpose
#   critical-ext.der                leaf under root with an unknown critical
#                                   extension
#   pss-leaf.der                    leaf under root signed with RSA-PSS
#   foreign.der                     leaf under other-root
#   under-not-ca.der                leaf issued by not-ca
#   server-root.der / under-server-root.der
#                                   a root restricted to serverAuth and a
#                                   clientAuth leaf under it
#   codesign.pem / codesign.key     code-signing leaf under root
#   req.der / req-pss.der           requests for CN req-01 (PKCS #1, PSS)
# Certificates with fixed validity, for checks at exact times:
#   dated-root.der                  CN "Dated Root", 2020-01-01 to 2060-01-01
#                                   (a GeneralizedTime end)
#   dated-leaf.der                  clientAuth leaf under it, no authority
#                                   key identifier, 2030-01-01 to 2030-01-11
#   dated-root-expired.der          dated-root's name and key, ended on
#                                   2029-12-31
#   dated-root-other-key.der        dated-root's name with another key
set -eu
out=$1
openssl=${OPENSSL:-openssl}
mkdir -p "$out"
cd "$out"

key() { "$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

key rsa.key
"$openssl" pkey -in rsa.key -pubout -outform DER -out rsa.spki.der
"$openssl" rsa -in rsa.key -noout -modulus | sed 's/^Modulus=//' > rsa.modulus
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
[serverca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
[anyeku]
basicConstraints = CA:false
extendedKeyUsage = anyExtendedKeyUsage
[criticalext]
basicConstraints = CA:false
1.3.6.1.4.1.55555.1 = critical, ASN1:NULL
[dated]
basicConstraints = CA:false
extendedKeyUsage = clientAuth
subjectKeyIdentifier = none
authorityKeyIdentifier = none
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
[noconstraints]
subjectKeyIdentifier = hash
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
root root-other-key "/O=Dravix Test/CN=Dravix Test Root" ca
root other-root "/CN=Other Root" ca
root not-ca "/CN=Not A CA" notca
root server-root "/CN=Server Root" serverca
leaf client "/O=Dravix Test/CN=device-01" client root
leaf server "/CN=localhost" server root
leaf no-eku "/CN=no-eku" plain root
leaf no-constraints "/CN=no-constraints" noconstraints root
leaf any-eku "/CN=any-eku" anyeku root
leaf critical-ext "/CN=critical-ext" criticalext root
leaf under-server-root "/CN=under-server-root" client server-root
leaf pss-leaf "/CN=pss-leaf" plain root -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
leaf foreign "/CN=foreign" client other-root
leaf under-not-ca "/CN=under-not-ca" plain not-ca
leaf codesign "/O=Dravix Test/CN=Dravix Test Publisher" codesign root
cp server.key server.key.pem
"$openssl" x509 -in client.pem -pubkey -noout | "$openssl" pkey -pubin -outform DER -out client.spki.der

"$openssl" req -new -key rsa.key -subj "/CN=req-01" -outform DER -out req.der
"$openssl" req -new -key rsa.key -subj "/CN=req-01" -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:32 -outform DER -out req-pss.der
# Fixed validity windows need the openssl tool's small CA.
cat > dated.cnf <<'CNF'
[ca]
default_ca = dated
[dated]
database = dated-index.txt
new_certs_dir = .
serial = dated-serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
[any]
commonName = supplied
CNF
: > dated-index.txt
echo 1000 > dated-serial
dated() {  # name subject section key start end [issuer]
  name=$1 subject=$2 section=$3 subjectKey=$4 start=$5 end=$6
  "$openssl" req -new -key "$subjectKey" -subj "$subject" -out "$name.csr" 2>/dev/null
  if [ $# -ge 7 ]; then
    set -- -cert "$7.pem" -keyfile "$7.key"
  else
    set -- -selfsign -keyfile "$subjectKey"
  fi
  "$openssl" ca -batch -notext -config dated.cnf "$@" -in "$name.csr" -startdate "$start" \
    -enddate "$end" -extfile ext.cnf -extensions "$section" -out "$name.pem" 2>/dev/null
  "$openssl" x509 -in "$name.pem" -outform DER -out "$name.der"
}
key dated-root.key
key dated-leaf.key
dated dated-root "/CN=Dated Root" ca dated-root.key 20200101000000Z 20600101000000Z
dated dated-root-expired "/CN=Dated Root" ca dated-root.key 20200101000000Z 20291231000000Z
dated dated-root-other-key "/CN=Dated Root" ca other-root.key 20200101000000Z 20600101000000Z
dated dated-leaf "/CN=3f2504e0-4f89-41d3-9a0c-0305e82c3301" dated dated-leaf.key \
  20300101000000Z 20300111000000Z dated-root
touch stamp
