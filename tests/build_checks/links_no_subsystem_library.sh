#!/bin/sh
# Fails when one of the programs given links OpenSSL, ICU, zlib or libmcrypt,
# as a library it needs (ldd) or by a symbol it leaves to one (nm).
status=0
for program in "$@"; do
  if ldd "$program" | grep -E 'lib(ssl|crypto|icu[a-z0-9]*|z|mcrypt)\.so'; then status=1; fi
  if nm -u "$program" | grep -E ' (SSL_|EVP_|OPENSSL_|u_|ucnv_|uregex_|gz[a-z]|inflate|deflate|crc32|adler32|mcrypt_)'; then status=1; fi
done
exit $status
