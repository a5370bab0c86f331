#!/bin/sh
# Starts (start DIR FIXTURES) or stops (stop DIR) the HTTPS test server of
# the Windows HTTPS client tests. The server is stopped by its own process id.
set -eu
action=$1
dir=$2
here=$(dirname "$0")
case $action in
  start)
    fixtures=$3
    rm -f "$dir/https.port" "$dir/https.pid"
    nohup python3 "$here/https_test_server.py" "$fixtures/server.pem" "$fixtures/server.key" \
      "$dir/https.port" "$dir/https.pid" >"$dir/https.log" 2>&1 &
    for _ in $(seq 100); do
      [ -s "$dir/https.port" ] && exit 0
      sleep 0.1
    done
    echo "HTTPS test server did not start" >&2
    cat "$dir/https.log" >&2
    exit 1
    ;;
  stop)
    [ -s "$dir/https.pid" ] && kill "$(cat "$dir/https.pid")" 2>/dev/null || true
    rm -f "$dir/https.pid"
    ;;
esac
