#!/usr/bin/env python3
"""Prints what Python's cryptography reads from a PEM certificate, one
"name<TAB>value" line per item, in the names UVO_CertificateInfo uses:
dns and ip (each alternative name), notBeforeSeconds, notAfterSeconds,
serial, keySha256, subject.CN.

certificate_fields.py CERT
"""
import base64
import hashlib
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
for name in sans:
    if isinstance(name, x509.DNSName):
        print("dns\t" + name.value)
    elif isinstance(name, x509.IPAddress):
        print("ip\t" + str(name.value))
print("notBeforeSeconds\t%d" % int(cert.not_valid_before.replace(tzinfo=__import__("datetime").timezone.utc).timestamp()))
print("notAfterSeconds\t%d" % int(cert.not_valid_after.replace(tzinfo=__import__("datetime").timezone.utc).timestamp()))
serial = "%X" % cert.serial_number
print("serial\t" + ("0" * (len(serial) % 2)) + serial)  # whole bytes, as openssl x509 -serial
spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
print("keySha256\t" + base64.b64encode(hashlib.sha256(spki).digest()).decode())
print("subject.CN\t" + cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value)
