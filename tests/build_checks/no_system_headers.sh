#!/bin/sh
# Fails when a source file under the folders given includes an operating
# system's header (POSIX or Windows), which only plugin/platform/ may do.
# Folders given with a leading "!" are left out (the platform layer itself).
status=0
skip=""
folders=""
for argument in "$@"; do
  case "$argument" in
    !*) skip="$skip ${argument#!}" ;;
    *) folders="$folders $argument" ;;
  esac
done
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/[^>]*|arpa/[^>]*|netinet/[^>]*|net/if[^>]*|unistd\.h|fcntl\.h|poll\.h|netdb\.h|dlfcn\.h|pthread\.h|signal\.h|errno\.h|time\.h|dirent\.h|termios\.h|syslog\.h|windows\.h|winsock2?\.h|ws2tcpip\.h|ws2def\.h|io\.h|direct\.h|process\.h|share\.h|winbase\.h|mach/[^>]*|libkern/[^>]*|CoreFoundation/[^>]*)>'
for folder in $folders; do
  for file in $(find "$folder" -name '*.cpp' -o -name '*.h'); do
    left_out=0
    for s in $skip; do
      case "$file" in "$s"/*) left_out=1 ;; esac
    done
    [ $left_out = 1 ] && continue
    found=$(grep -nE "$pattern" "$file") || continue
    echo "$found" | sed "s|^|$file:|"
    status=1
  done
done
exit $status
