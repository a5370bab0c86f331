#!/usr/bin/env bash
# The portable-include guard passes on a clean tree and refuses a portable
# file that includes an operating-system header.
#   include_guard_test.sh GUARD
set -uo pipefail
guard=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/base" "$work/src/platform/sim"
printf '#include <string>\n#include "base/error.h"\n' > "$work/src/base/ok.cpp"
printf '#include <unistd.h>\n' > "$work/src/platform/sim/os.cpp"  # allowed outside portable code
"$guard" "$work" >/dev/null || { echo "FAIL clean tree refused"; exit 1; }
for header in '<unistd.h>' '<sys/stat.h>' '<windows.h>' '<openssl/evp.h>' '<filesystem>' '"curl/curl.h"'; do
  printf '#include %s\n' "$header" > "$work/src/base/bad.cpp"
  if "$guard" "$work" >/dev/null 2>&1; then echo "FAIL $header accepted"; exit 1; fi
done
echo "ok include guard"
