#!/usr/bin/python3
"""Answers for the digest, key-derivation, password and UUID tests, from
peers UVO did not write:
hashlib, hmac, base64, uuid, the `cryptography` package and passlib.

Reads one request a line from the file named by argv[1] and prints one
answer a line. A request is an operation and its arguments, separated by
spaces; bytes travel as hexadecimal ("-" for none).
"""
import base64
import hashlib
import hmac
import sys
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
from passlib import hash as passlib_hash

HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}
SCHEMES = {"scrypt": passlib_hash.scrypt, "pbkdf2-sha256": passlib_hash.pbkdf2_sha256,
           "pbkdf2-sha512": passlib_hash.pbkdf2_sha512, "pbkdf2": passlib_hash.pbkdf2_sha1}


def b(h):
    return b"" if h == "-" else bytes.fromhex(h)


def answer(op, a):
    if op == "digest":
        return hashlib.new(a[0], b(a[1])).hexdigest()
    if op == "hmac":
        return hmac.digest(b(a[1]), b(a[2]), a[0]).hex()
    if op == "b64":
        return base64.b64encode(b(a[0])).decode()
    if op == "b64url":
        return base64.urlsafe_b64encode(b(a[0])).decode().rstrip("=")
    if op == "compare":
        return str(hmac.compare_digest(b(a[0]), b(a[1])))
    if op == "pbkdf2":  # hashlib, and cryptography for the same case
        name, pw, salt, n, length = a[0], b(a[1]), b(a[2]), int(a[3]), int(a[4])
        one = hashlib.pbkdf2_hmac(name, pw, salt, n, length)
        two = PBKDF2HMAC(HASHES[name](), length, salt, n).derive(pw)
        return one.hex() if one == two else "peers differ"
    if op == "scrypt":
        pw, salt, n, r, p, length = b(a[0]), b(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5])
        one = hashlib.scrypt(pw, salt=salt, n=n, r=r, p=p, dklen=length, maxmem=1 << 30)
        two = Scrypt(salt, length, n, r, p).derive(pw)
        return one.hex() if one == two else "peers differ"
    if op == "hkdf":  # mode 0 both steps, 1 extract (RFC 5869 2.2), 2 expand
        name, mode, key, salt, info, length = a[0], int(a[1]), b(a[2]), b(a[3]), b(a[4]), int(a[5])
        if mode == 1:
            return hmac.digest(salt or bytes(HASHES[name].digest_size), key, name).hex()
        if mode == 2:
            return HKDFExpand(HASHES[name](), length, info).derive(key).hex()
        return HKDF(HASHES[name](), length, salt or None, info).derive(key).hex()
    if op == "verify":  # scheme, password (hex of UTF-8), hash string
        return str(SCHEMES[a[0]].verify(b(a[1]).decode("utf-8"), a[2]))
    if op == "hash":  # scheme, password, rounds (scrypt: log2 N)
        return SCHEMES[a[0]].using(rounds=int(a[2])).hash(b(a[1]).decode("utf-8"))
    if op == "uuid":
        u = uuid.UUID(a[0])
        return "%d %s %s" % (u.version, u.variant == uuid.RFC_4122, str(u) == a[0])
    raise ValueError(op)


with open(sys.argv[1]) as requests:
    for line in requests:
        parts = line.split()
        print(answer(parts[0], parts[1:]))
