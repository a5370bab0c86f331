#!/usr/bin/env bash
# The include guard passes on a clean tree and refuses, each on its own:
# a portable file that includes an operating-system or third-party header
# (a wrapper folder only the library it wraps),
# an include against the folder table (upward, or into a seam's
# implementation), and a folder the table does not list.
#   include_guard_test.sh GUARD
set -uo pipefail
guard=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/base" "$work/src/platform/sim" "$work/src/product" "$work/src/product/toml" \
  "$work/src/cycle"
cat > "$work/src/dependencies.txt" <<'TABLE'
# folder       kind      may include
base           portable
platform       portable  base
platform/sim   sim       base platform
product        portable  base platform
product/toml   wrapper   base product
cycle          portable  base platform product
TABLE
printf '#include <string>\n#include "base/error.h"\n' > "$work/src/base/ok.cpp"
printf '#include <unistd.h>\n#include "platform/files.h"\n' > "$work/src/platform/sim/os.cpp"
printf '#include "platform/files.h"\n#include "dravix/origins.h"\n#include "nlohmann/json.hpp"\n' \
  > "$work/src/product/ok.cpp"
printf '#include "product/ok.h"\n' > "$work/src/cycle/ok.cpp"
printf '#include <toml++/toml.hpp>\n#include "product/ok.h"\n' > "$work/src/product/toml/reader.cpp"
"$guard" "$work" >/dev/null || { echo "FAIL clean tree refused"; exit 1; }

refused() {  # FILE CONTENT: the guard refuses the tree with FILE holding CONTENT
  printf '%s\n' "$2" > "$work/$1"
  if "$guard" "$work" >/dev/null 2>&1; then echo "FAIL accepted: $1: $2"; exit 1; fi
  rm -f "$work/$1"
}
for header in '<unistd.h>' '<sys/stat.h>' '<windows.h>' '<openssl/evp.h>' '<filesystem>' '"curl/curl.h"'; do
  refused src/base/bad.cpp "#include $header"
done
refused src/product/bad.cpp '#include "cycle/agent_cycle.h"'      # upward
refused src/product/bad.cpp '#include <toml++/toml.hpp>'           # only its wrapper reads it
refused src/product/toml/bad.cpp '#include <windows.h>'            # a wrapper is portable otherwise
refused src/base/bad.h '#include "platform/files.h"'               # base names nothing
refused src/cycle/bad.cpp '#include "platform/sim/internal.h"'     # a seam's implementation
mkdir -p "$work/src/unlisted"
refused src/unlisted/bad.cpp '#include <string>'                   # folder not in the table
rmdir "$work/src/unlisted"
"$guard" "$work" >/dev/null || { echo "FAIL clean tree refused after the cases"; exit 1; }
echo "ok include guard"
