#!/bin/sh
# Fails when one of the statically linked programs given (after the nm to
# use) contains OpenSSL, ICU, zlib or libmcrypt: a symbol of theirs that it
# defines.
nm=$1
shift
status=0
for program in "$@"; do
  if "$nm" --defined-only "$program" | grep -E ' [TtDdRrBb] (SSL_|EVP_|OPENSSL_|u_[a-z]|ucnv_|uregex_|gz[a-z]|inflate|deflate|crc32|adler32|mcrypt_)'; then status=1; fi
done
exit $status
