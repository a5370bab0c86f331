#!/bin/sh
# Authenticode fixtures for the Windows trust tests, made from a small test
# program with osslsigncode and the code-signing leaf of the crypto fixtures:
#   unsigned.exe   the program as built
#   signed.exe     signed by codesign.pem (under the test root, which the
#                  system does not trust)
#   tampered.exe   signed.exe with one byte of its code changed
set -eu
program=$1
dir=$2
cd "$dir"
cp "$program" unsigned.exe
rm -f signed.exe
osslsigncode sign -certs codesign.pem -key codesign.key -h sha256 -n "Dravix trust fixture" \
  -in unsigned.exe -out signed.exe >/dev/null
cp signed.exe tampered.exe
# One byte inside the first section (the headers take the first 1024 bytes).
printf '\377' | dd of=tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
cmp -s signed.exe tampered.exe && { echo "tampering changed nothing" >&2; exit 1; }
touch trust-stamp
