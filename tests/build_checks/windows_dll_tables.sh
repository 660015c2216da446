#!/bin/sh
# Checks a Windows DLL's tables as objdump -p shows them: a PE32+ (x86-64)
# file, every imported DLL one of Windows' own, and FourDPackex its only
# export. Says each thing it finds wrong; exit status 1 then.
objdump=$1
dll=$2
tables=$("$objdump" -p "$dll") || { echo "objdump cannot read $dll"; exit 1; }
status=0
echo "$tables" | grep -q 'file format pei-x86-64' || { echo "$dll is not a 64-bit Windows DLL"; status=1; }
# Windows' own DLLs (and its API sets) only: no compiler runtime
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) and no library of ours.
system_dlls='^(kernel32|kernelbase|ntdll|user32|advapi32|ws2_32|crypt32|bcrypt|msvcrt|ucrtbase|shell32|ole32|oleaut32|iphlpapi|secur32|rpcrt4|userenv|dnsapi|api-ms-win-.*)\.dll$'
imports=$(echo "$tables" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "$dll imports nothing (objdump output not understood)"; status=1; }
for name in $imports; do
  if ! echo "$name" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls"; then
    echo "$dll imports $name, not a Windows DLL"
    status=1
  fi
done
# The export table's name list: "[Ordinal/Name Pointer] Table" entries.
exports=$(echo "$tables" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p')
count=$(echo "$exports" | grep -c .)
if [ "$count" != 1 ] || [ "$exports" != FourDPackex ]; then
  echo "$dll exports $count names:" $exports "(FourDPackex alone expected)"
  status=1
fi
[ $status -eq 0 ] && echo "$dll: PE32+, imports" $imports "; exports FourDPackex alone"
exit $status
