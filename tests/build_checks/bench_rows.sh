#!/usr/bin/env bash
# scripts/bench.sh reads every row of a saved file codec CSV written the way
# Google Benchmark writes it on some machines: its context lines (date, CPU,
# caches, load, a warning) before the header, names with their run options.
# A run whose rates are missing gives rows that say so, never fewer rows.
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header='name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message'
{
  printf '%s\n' '2027-01-04T09:46:34+00:00' 'Running bench_file_codecs' 'Run on (15 X 2596.09 MHz CPU s)' 'CPU Caches:' \
    '  L1 Data 48 KiB (x15)' 'Load Average: 2.86, 3.42, 2.62' '***WARNING*** CPU scaling is enabled' "$header"
  printf '"%s/iterations:1/real_time",1,1,1,ms,%s,,,,\n' Copy_Plain 100 Copy_Plain 200 Gzip_Tool_Compress6 50 \
    Gzip_UVO_Compress6 100 Gzip_Tool_Decompress 400 Gzip_UVO_Decompress 100 BinHex_UVO_Encode 100 \
    BinHex_UVO_Decode 50 MacBinary_UVO_Encode 400 MacBinary_UVO_Decode 300
} > "$work/full.csv"
expected='file codecs: Gzip_UVO_Compress6|gzip -6 -c|2.00
file codecs: Gzip_UVO_Decompress|gzip -d -c|0.25
file codecs: BinHex_UVO_Encode|plain copy|0.50
file codecs: BinHex_UVO_Decode|plain copy|0.25
file codecs: MacBinary_UVO_Encode|plain copy|2.00
file codecs: MacBinary_UVO_Decode|plain copy|1.50'
got=$("$bench" --parse file_codecs "$work/full.csv" | cut -f1,3,4 | tr '\t' '|')
[ "$got" = "$expected" ] || { printf 'rows read:\n%s\nexpected:\n%s\n' "$got" "$expected"; exit 1; }
# Every row also has its load average and its cores (unknown, "-", when read
# from a saved file).
bad=$("$bench" --parse file_codecs "$work/full.csv" | awk -F'\t' 'NF != 6 || $5 != "-" || $6 != "-"')
[ -z "$bad" ] || { printf 'rows without load and cores:\n%s\n' "$bad"; exit 1; }

# Without the gzip tool's rows and without a copy: still six rows.
grep -v -e Gzip_Tool -e Copy_Plain "$work/full.csv" > "$work/partial.csv"
got=$("$bench" --parse file_codecs "$work/partial.csv")
[ "$(wc -l <<< "$got")" -eq 6 ] && [ "$(grep -c '(missing from' <<< "$got")" -eq 6 ] ||
  { printf 'rows read from a partial file:\n%s\n' "$got"; exit 1; }

# A reader that finds nothing in an output says so in a row of its own.
got=$("$bench" --parse net "$work/full.csv")
grep -q '^net	(no rows read' <<< "$got" || { printf 'rows read by net:\n%s\n' "$got"; exit 1; }
echo "bench rows: all read"
