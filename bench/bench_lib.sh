# Shared by the shell benches (sourced).
# json_field KEY: the first string or number value of KEY in standard input.
json_field() {
  grep -o "\"$1\":\(\"[^\"]*\"\|[0-9]*\)" | head -1 | sed -e "s/^\"$1\"://" -e 's/^"//' -e 's/"$//'
}
# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# 1 when it never did.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
