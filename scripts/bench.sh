#!/usr/bin/env bash
# Runs every benchmark of bench/ one after the other and prints one table:
# benchmark, arrangement, peer, ratio (UVO's rate over the peer's, above 1
# when UVO is faster), the load average when the benchmark started, and the
# cores it ran on (those its CPU affinity allows: `taskset -c 0,1
# scripts/bench.sh` gives 2).
# Each benchmark stays runnable alone (see README); its whole output is kept
# in the log folder printed at the end.
#
#   scripts/bench.sh [name ...]        names: see BENCHMARKS below (default all)
#   scripts/bench.sh --parse NAME FILE  the rows NAME's reader makes of a saved
#                                       output (file_codecs: its CSV file)
#
# No row vanishes silently: a row a reader expects and cannot find, and a
# benchmark whose output gives no row at all, are rows that say so.
#
# Environment: UVO_BUILD (default build/normal, configured with benchmarks
# on), UVO_BENCH_QUICK=1 for smaller inputs (a quick look, not for figures
# that are reported), UVO_BENCH_LOGS (default a fresh folder under TMPDIR).
#
# The programs that print "RATIO <tab> benchmark <tab> arrangement <tab> peer
# <tab> ratio" lines (bench/ratio_line.h) are read from those; the others'
# own output is read by one small function each (parse_<name>) below, so a
# change of a benchmark's wording is mended in one place.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${UVO_BUILD:-$ROOT/build/normal}
BIN=$BUILD/bin
QUICK=${UVO_BENCH_QUICK:-0}
LOGS=${UVO_BENCH_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/uvo-bench.XXXXXX")}
mkdir -p "$LOGS"
TABLE=$LOGS/table.tsv
: > "$TABLE"

BENCHMARKS=(base64 text_codecs payloads digest hmac utilities file_codecs net tls handover host_call stream_transfer waits
  tls_receive tls_handshake servers keys names http_server many_processes send_file_rounds latency https_client)

load() { cut -d' ' -f1-3 /proc/loadavg; }
# The cores this script (and so each benchmark it starts) may run on.
cores() { nproc; }

# One row: benchmark, arrangement, peer, ratio (the load and the cores are
# the benchmark's).
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$CURRENT_LOAD" "$CURRENT_CORES" >> "$TABLE"; }

trim() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }

# --- How each benchmark is run (quick sizes in the second form) -----------

run_base64()          { "$BIN/bench_base64" "$([ "$QUICK" = 1 ] && echo 16 || echo 64)"; }
run_text_codecs()     { "$BIN/bench_text_codecs" "$([ "$QUICK" = 1 ] && echo 4 || echo 16)"; }
run_payloads()        { "$BIN/bench_payloads" "$([ "$QUICK" = 1 ] && echo 16 || echo 64)"; }
run_digest()          { "$BIN/bench_digest"; }
run_hmac()            { "$BIN/bench_hmac" "$([ "$QUICK" = 1 ] && echo 20000 || echo 200000)"; }
run_utilities()       { "$BIN/bench_utilities"; }
run_keys()            { "$BIN/bench_keys" "$([ "$QUICK" = 1 ] && echo 1 || echo 3)"; }
run_file_codecs() {
  UVO_BENCH_MB=$([ "$QUICK" = 1 ] && echo 32 || echo 256) \
    "$BIN/bench_file_codecs" --benchmark_out="$LOGS/file_codecs.csv" --benchmark_out_format=csv
}
run_net()             { "$BIN/bench_net" "$([ "$QUICK" = 1 ] && echo 128 || echo 1024)"; }
run_tls()             { "$BIN/bench_tls" "$([ "$QUICK" = 1 ] && echo 128 || echo 1024)"; }
run_handover()        { "$BIN/bench_handover" $([ "$QUICK" = 1 ] && echo 3); }
run_host_call()       { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/host_call_bench.lua"); }
run_waits()           { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/waits_bench.lua" $([ "$QUICK" = 1 ] && echo 32)); }
run_tls_receive()     { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/tls_receive_bench.lua" $([ "$QUICK" = 1 ] && echo 64 1)); }
run_stream_transfer() {
  (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/stream_transfer_bench.lua" $([ "$QUICK" = 1 ] && echo 64))
}
run_https_client()    { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/https_client_bench.lua" $([ "$QUICK" = 1 ] && echo 40 1)); }
run_tls_handshake()   { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/tls_handshake_bench.lua" $([ "$QUICK" = 1 ] && echo 2)); }
run_latency()         { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/latency_bench.lua" $([ "$QUICK" = 1 ] && echo 0.3)); }
run_names()           { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/names_bench.lua" $([ "$QUICK" = 1 ] && echo 200 60)); }
run_http_server() {
  /usr/bin/python3 "$ROOT/bench/http_server_bench.py" --bin "$BIN" \
    $([ "$QUICK" = 1 ] && echo --rounds 1 --requests 10000 --seconds 2)
}
run_many_processes()  { (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/many_processes_bench.lua" $([ "$QUICK" = 1 ] && echo 1)); }
run_send_file_rounds() {
  (cd "$LOGS" && "$BIN/uvo-host" "$ROOT/bench/send_file_rounds.lua" $([ "$QUICK" = 1 ] && echo 64 3 || echo 256 6))
}
run_servers() {
  python3 "$ROOT/bench/servers_bench.py" --bin "$BIN" $([ "$QUICK" = 1 ] && echo --rounds 1)
}

# --- How each benchmark's output becomes rows ------------------------------

# The RATIO lines of bench/ratio_line.h.
parse_ratio_lines() {
  local tag bench arrangement peer ratio
  while IFS=$'\t' read -r tag bench arrangement peer ratio; do
    if [ "$tag" = RATIO ]; then row "$bench" "$arrangement" "$peer" "$ratio"; fi
  done < "$1"
}
parse_base64()      { parse_ratio_lines "$1"; }
parse_text_codecs() { parse_ratio_lines "$1"; }
parse_payloads()    { parse_ratio_lines "$1"; }
parse_hmac()        { parse_ratio_lines "$1"; }
parse_handover()    { parse_ratio_lines "$1"; }
parse_host_call()   { parse_ratio_lines "$1"; }
parse_waits()       { parse_ratio_lines "$1"; }
parse_tls_receive() { parse_ratio_lines "$1"; }
parse_latency()     { parse_ratio_lines "$1"; }
parse_keys()        { parse_ratio_lines "$1"; }
parse_names()       { parse_ratio_lines "$1"; }
parse_http_server() { parse_ratio_lines "$1"; }
parse_many_processes() { parse_ratio_lines "$1"; }
# send_file_rounds.lua: the spread of the wall times over rounds, UVO's and
# socat's own (largest over smallest; 1.00 = steady).
parse_send_file_rounds() {
  local line
  line=$(grep -E '^UVO wall: largest/smallest' "$1") || return 0
  row "send file rounds: UVO_StreamSendFile -> socat, wall largest/smallest" "rounds of one host process" \
    "1.00 (socat -> socat: $(sed -E 's/.*socat: ([0-9.]+),.*/\1/' <<< "$line"))" \
    "$(sed -E 's/^UVO wall: largest\/smallest ([0-9.]+),.*/\1/' <<< "$line")"
}
parse_https_client() { parse_ratio_lines "$1"; }

# PrintRatio lines: "<what, 46 columns> UVO ... peer ... ratio R".
parse_print_ratio() {
  local bench=$1 arrangement=$2 file=$3 line what
  grep -E '^.{46} UVO .* peer .* ratio [0-9.]+$' "$file" | while IFS= read -r line; do
    what=$(printf '%s' "${line:0:46}" | trim)
    row "$bench: ${what%% vs *}" "$arrangement" "${what#* vs }" "${line##* }"
  done
}
parse_digest()    { parse_print_ratio digest "entry point, BLOB" "$1"; }
parse_utilities() { parse_print_ratio utilities "entry point" "$1"; }

# Google Benchmark's CSV: bytes_per_second of each UVO run over its peer's
# (the gzip tool; a plain copy, the best of its runs, for the Mac formats).
# The library may write its context (date, CPU, load, warnings) into the
# file before the header, and names carry their run options
# ("Copy_Plain/iterations:1/real_time"): the table starts at the header
# line, and a name is what comes before its first "/". Every one of the six
# rows is written; one whose rates are missing says so instead of a ratio.
parse_file_codecs() {
  local csv=$1
  [ -f "$csv" ] || csv=/dev/null
  awk -F, -v OFS='\t' '
    !header && $1 == "name" { for (i = 1; i <= NF; ++i) if ($i == "bytes_per_second") col = i; header = 1; next }
    !header || !col { next }
    { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
      rate[name] = $col; if (name == "Copy_Plain" && $col > copy) copy = $col }
    END {
      n = split("Gzip_UVO_Compress6:Gzip_Tool_Compress6:gzip -6 -c,Gzip_UVO_Decompress:Gzip_Tool_Decompress:gzip -d -c", g, ",")
      for (k = 1; k <= n; ++k) {
        split(g[k], f, ":")
        print "file codecs: " f[1], f[3], (rate[f[1]] > 0 && rate[f[2]] > 0 ? rate[f[1]] / rate[f[2]] : "missing")
      }
      n = split("BinHex_UVO_Encode BinHex_UVO_Decode MacBinary_UVO_Encode MacBinary_UVO_Decode", m, " ")
      for (k = 1; k <= n; ++k)
        print "file codecs: " m[k], "plain copy", (rate[m[k]] > 0 && copy > 0 ? rate[m[k]] / copy : "missing")
    }' "$csv" | while IFS=$'\t' read -r bench peer ratio; do
    if [ "$ratio" = missing ]; then
      row "$bench" "entry point, files" "$peer" "(missing from $1)"
    else
      row "$bench" "entry point, files" "$peer" "$(printf '%.2f' "$ratio")"
    fi
  done
}

# bench_net: throughput per hand-over rule, the commands' lines, select, connect.
parse_net() {
  local line
  while IFS= read -r line; do
    case $line in
      *"two host processes, a waiting process"*)
        row "net: loopback throughput" "two host processes, waiting process $(sed -E 's/.*a waiting process (.*): [0-9]+ MiB.*/\1/' <<< "$line")" \
          "plain socket loop" "$(sed -E 's/.*ratio ([0-9.]+).*/\1/' <<< "$line")" ;;
      *"one host process (sender and receiver taking turns)"*)
        row "net: loopback throughput" "one host process" "plain socket loop" "${line##* }" ;;
      *"commands "*"plain loop"*)
        row "net: SendBLOB into ReceiveBLOB" "$(sed -E 's/^ *([^:]*):.*/\1/' <<< "$line")" "plain socket loop" \
          "${line##* }" ;;
      "UVO_StreamSelect over"*)
        row "net: UVO_StreamSelect" "command path" "poll()" "${line##* }" ;;
      "connect to state 8"*)
        row "net: connect" "command path" "connect + poll()" "${line##* }" ;;
    esac
  done < "$1"
}

# bench_tls: "TLS throughput, <arrangement> UVO ... ratio R".
parse_tls() {
  local line
  grep -E '^TLS throughput, .* ratio [0-9.]+$' "$1" | while IFS= read -r line; do
    row "tls: throughput" "$(sed -E 's/^TLS throughput, (.*[^ ]) +UVO .*/\1/' <<< "$line")" "SSL_write/SSL_read loop" \
      "${line##* }"
  done
}

# stream_transfer_bench.lua: time ratios (peer/UVO), line rates (UVO/Python),
# the share of the host's call rate, and the linearity of the terminator search.
parse_stream_transfer() {
  local line what
  while IFS= read -r line; do
    case $line in
      *"ratio (peer/UVO)"*)
        what=$(printf '%s' "${line:0:58}" | trim)
        row "stream transfer: $what" "one host process" "$(sed -E 's/.* UVO +[0-9.]+ s +(.*[^ ]) +[0-9.]+ s +ratio.*/\1/' <<< "$line")" \
          "${line##* }" ;;
      *"ratio (UVO/Python)"*)
        row "stream transfer: $(printf '%s' "${line:0:58}" | trim)" "one host process" "Python readline" "${line##* }" ;;
      *"(UVO reaches "*)
        row "stream transfer: $(printf '%s' "${line:0:58}" | trim)" "one host process" "the host's own call rate" \
          "$(sed -E 's/.*UVO reaches ([0-9]+)%.*/\1/' <<< "$line" | awk '{ printf "%.2f", $1 / 100 }')" ;;
      *"(4.00 = linear)"*)
        row "stream transfer: $(printf '%s' "${line:0:58}" | trim)" "16 MB -> 64 MB time" "4.00 = linear" \
          "$(sed -E 's/.*ratio ([0-9.]+) .*/\1/' <<< "$line")" ;;
    esac
  done < "$1"
}

# tls_handshake_bench.lua: "TLS handshakes per second UVO ... ratio R".
parse_tls_handshake() {
  local line
  line=$(grep -E '^TLS handshakes per second .* ratio [0-9.]+$' "$1" | tail -1) || return 0
  row "tls handshakes per second" "$(grep -m1 '^arrangement:' "$1" | sed -E 's/^arrangement: entry point, ([0-9]+ host processes).*/\1/')" \
    "openssl s_server" "${line##* }"
}

# servers_bench.py: connections per second beside asyncio, per round.
parse_servers() {
  local line concurrency=? round=?
  while IFS= read -r line; do
    case $line in
      "concurrency "*)
        concurrency=$(sed -E 's/^concurrency ([0-9]+) round ([0-9]+):.*/\1/' <<< "$line")
        round=$(sed -E 's/^concurrency ([0-9]+) round ([0-9]+):.*/\2/' <<< "$line") ;;
      "  UVO "*)
        row "servers: connections per second" \
          "concurrency $concurrency round $round, $(sed -E 's/^ +UVO +([0-9]+ processes, wait [^ :]+).*/\1/' <<< "$line")" \
          "Python asyncio" "$(sed -E 's/.* ratio ([0-9.]+) .*/\1/' <<< "$line")" ;;
    esac
  done < "$1"
}

# What a benchmark's reader reads: its output, or for file_codecs its CSV.
output_of() {
  if [ "$1" = file_codecs ]; then echo "$LOGS/file_codecs.csv"; else echo "$LOGS/$1.log"; fi
}

# One benchmark's rows from a saved output; a reader that finds none, or
# stops early, leaves a row that says so.
read_rows() {
  local name=$1 file=$2 before
  before=$(wc -l < "$TABLE")
  "parse_$name" "$file" || { echo "bench.sh: could not read all of $name's output" >&2; row "$name" "(not all rows read: see $file)" "-" "-"; }
  if [ "$(wc -l < "$TABLE")" -eq "$before" ]; then row "$name" "(no rows read: see $file)" "-" "-"; fi
}

# --- The run ---------------------------------------------------------------

if [ "${1:-}" = --parse ]; then
  [ $# -eq 3 ] && declare -F "parse_$2" > /dev/null || { echo "usage: bench.sh --parse NAME FILE" >&2; exit 2; }
  CURRENT_LOAD=-
  CURRENT_CORES=-
  read_rows "$2" "$3"
  cat "$TABLE"
  [ -n "${UVO_BENCH_LOGS:-}" ] || rm -rf "$LOGS"
  exit 0
fi

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${BENCHMARKS[@]}")
for name in "${selected[@]}"; do
  if ! declare -F "run_$name" > /dev/null; then
    echo "bench.sh: no benchmark named $name (names: ${BENCHMARKS[*]})" >&2
    exit 2
  fi
done

echo "UVO benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(cores) cores, load average $(load) at the start"
failed=()
for name in "${selected[@]}"; do
  CURRENT_LOAD=$(load)
  CURRENT_CORES=$(cores)
  echo "running $name (load average $CURRENT_LOAD, $CURRENT_CORES cores) ..." >&2
  if "run_$name" > "$LOGS/$name.log" 2>&1; then
    # A reader that stops early (a benchmark's wording changed) costs its
    # rows only, never the rest of the run, and says so in the table.
    read_rows "$name" "$(output_of "$name")"
  else
    failed+=("$name")
    row "$name" "(failed: see $LOGS/$name.log)" "-" "-"
  fi
done

{
  printf 'benchmark\tarrangement\tpeer\tratio\tload average\tcores\n'
  cat "$TABLE"
} | column -t -s $'\t'
echo "load average at the end: $(load); every output in $LOGS"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
