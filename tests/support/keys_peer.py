"""The peer UVO's key, signature and AEAD commands are checked against:
Python's `cryptography` and PyJWT, which the project did not write.

Reads one request per line from the file named by its argument and writes
one answer per line to standard output. A request is an operation name and
its arguments, each argument in hexadecimal ("-" for no bytes); an answer is its fields in
hexadecimal separated by spaces, or "ok", "bad" (a signature that does not
verify, a tag or ciphertext that does not open). Operations:

  verify ALG PUBLIC_PEM DATA SIGNATURE      -> ok | bad
  sign ALG PRIVATE_PEM DATA                 -> SIGNATURE
  seal AEAD KEY NONCE AAD PLAINTEXT         -> CIPHERTEXT TAG
  open AEAD KEY NONCE AAD CIPHERTEXT TAG    -> PLAINTEXT | bad
  oaep_encrypt HASH PUBLIC_PEM PLAINTEXT    -> CIPHERTEXT
  oaep_decrypt HASH PRIVATE_PEM CIPHERTEXT  -> PLAINTEXT | bad
  jwk_sign ALG PRIVATE_JWK PUBLIC_JWK DATA  -> SIGNATURE (made with the private
                                               JWK, checked with the public one)
  make KIND PASSWORD                        -> PKCS8_PEM TRADITIONAL_PEM
                                               ENCRYPTED_PKCS8 ENCRYPTED_TRADITIONAL
                                               SPKI_PEM DER_PKCS8 CERTIFICATE_PEM
                                               PRIVATE_JWK PUBLIC_JWK
                                               (KIND: RSA, P-256, P-384, P-521, Ed25519;
                                               no traditional forms for Ed25519)
  jwt_encode ALG PRIVATE_PEM_OR_SECRET CLAIMS_JSON -> TOKEN
  jwt_decode ALG PUBLIC_PEM_OR_SECRET TOKEN        -> CLAIMS_JSON | bad
"""
import datetime
import json
import sys

import jwt
from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.x509.oid import NameOID
from jwt.algorithms import ECAlgorithm, OKPAlgorithm, RSAAlgorithm

HASHES = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512, "1": hashes.SHA1}
CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}
FIELD = {"P-256": 32, "P-384": 48, "P-521": 66}
ES_CURVE = {"256": "P-256", "384": "P-384", "512": "P-521"}


def pss(h):
    return padding.PSS(mgf=padding.MGF1(h()), salt_length=padding.PSS.DIGEST_LENGTH)


def sign(alg, key, data):
    if alg in ("EdDSA", "Ed25519"):
        return key.sign(data)
    h = HASHES[alg[-3:]]
    if alg.startswith("RS"):
        return key.sign(data, padding.PKCS1v15(), h())
    if alg.startswith("PS"):
        return key.sign(data, pss(h), h())
    der = key.sign(data, ec.ECDSA(h()))
    if alg.startswith("ECDSA-"):
        return der
    r, s = utils.decode_dss_signature(der)
    n = FIELD[ES_CURVE[alg[-3:]]]
    return r.to_bytes(n, "big") + s.to_bytes(n, "big")


def verify(alg, key, data, sig):
    try:
        if alg in ("EdDSA", "Ed25519"):
            key.verify(sig, data)
            return True
        h = HASHES[alg[-3:]]
        if alg.startswith("RS"):
            key.verify(sig, data, padding.PKCS1v15(), h())
        elif alg.startswith("PS"):
            key.verify(sig, data, pss(h), h())
        elif alg.startswith("ECDSA-"):
            key.verify(sig, data, ec.ECDSA(h()))
        else:
            n = len(sig) // 2
            der = utils.encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
            key.verify(der, data, ec.ECDSA(h()))
        return True
    except InvalidSignature:
        return False


def aead(name, key):
    return ChaCha20Poly1305(key) if name == "ChaCha20-Poly1305" else AESGCM(key)


def from_jwk(text):
    kty = json.loads(text)["kty"]
    return {"RSA": RSAAlgorithm, "EC": ECAlgorithm, "OKP": OKPAlgorithm}[kty].from_jwk(text)


def to_jwk(key):
    if isinstance(key, (rsa.RSAPrivateKey, rsa.RSAPublicKey)):
        return RSAAlgorithm.to_jwk(key)
    if isinstance(key, (ec.EllipticCurvePrivateKey, ec.EllipticCurvePublicKey)):
        return ECAlgorithm.to_jwk(key)
    return OKPAlgorithm.to_jwk(key)


def make(kind, password):
    if kind == "RSA":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    elif kind == "Ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
    else:
        key = ec.generate_private_key(CURVES[kind]())
    pem, der, pkcs8, trad = (serialization.Encoding.PEM, serialization.Encoding.DER,
                             serialization.PrivateFormat.PKCS8, serialization.PrivateFormat.TraditionalOpenSSL)
    none = serialization.NoEncryption()
    locked = serialization.BestAvailableEncryption(password)
    traditional = kind != "Ed25519"
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "uvo peer")])
    now = datetime.datetime.utcnow()
    cert_hash = None if kind == "Ed25519" else hashes.SHA256()
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
                   .sign(key, cert_hash))
    return [
        key.private_bytes(pem, pkcs8, none),
        key.private_bytes(pem, trad, none) if traditional else b"",
        key.private_bytes(pem, pkcs8, locked),
        key.private_bytes(pem, trad, locked) if traditional else b"",
        key.public_key().public_bytes(pem, serialization.PublicFormat.SubjectPublicKeyInfo),
        key.private_bytes(der, pkcs8, none),
        certificate.public_bytes(pem),
        to_jwk(key).encode(),
        to_jwk(key.public_key()).encode(),
    ]


def answer(op, args):
    if op == "verify":
        alg, pem, data, sig = args
        return "ok" if verify(alg.decode(), serialization.load_pem_public_key(pem), data, sig) else "bad"
    if op == "sign":
        alg, pem, data = args
        return [sign(alg.decode(), serialization.load_pem_private_key(pem, None), data)]
    if op == "seal":
        name, key, nonce, aad, plaintext = args
        sealed = aead(name.decode(), key).encrypt(nonce, plaintext, aad)
        return [sealed[:-16], sealed[-16:]]
    if op == "open":
        name, key, nonce, aad, ciphertext, tag = args
        try:
            return [aead(name.decode(), key).decrypt(nonce, ciphertext + tag, aad)]
        except InvalidTag:
            return "bad"
    if op in ("oaep_encrypt", "oaep_decrypt"):
        h, pem, data = args
        h = HASHES[h.decode()]
        oaep = padding.OAEP(mgf=padding.MGF1(h()), algorithm=h(), label=None)
        if op == "oaep_encrypt":
            return [serialization.load_pem_public_key(pem).encrypt(data, oaep)]
        try:
            return [serialization.load_pem_private_key(pem, None).decrypt(data, oaep)]
        except ValueError:
            return "bad"
    if op == "jwk_sign":
        alg, private, public, data = args
        alg = alg.decode()
        sig = sign(alg, from_jwk(private.decode()), data)
        if not verify(alg, from_jwk(public.decode()), data, sig):
            raise SystemExit("the public JWK does not verify what the private one signed")
        return [sig]
    if op == "make":
        return make(args[0].decode(), args[1])
    if op == "jwt_encode":
        alg, key, claims = args
        alg = alg.decode()
        if alg != "HS256":
            key = serialization.load_pem_private_key(key, None)
        return [jwt.encode(json.loads(claims), key, algorithm=alg).encode()]
    if op == "jwt_decode":
        alg, key, token = args
        alg = alg.decode()
        if alg != "HS256":
            key = serialization.load_pem_public_key(key)
        try:
            claims = jwt.decode(token.decode(), key, algorithms=[alg], options={"verify_aud": False})
        except jwt.InvalidTokenError:
            return "bad"
        return [json.dumps(claims, sort_keys=True, separators=(",", ":")).encode()]
    raise SystemExit("unknown operation " + op)


def main():
    with open(sys.argv[1]) as requests:
        for line in requests:
            fields = line.split()
            if not fields:
                continue
            result = answer(fields[0], [b"" if f == "-" else bytes.fromhex(f) for f in fields[1:]])
            print(result if isinstance(result, str) else " ".join(r.hex() or "-" for r in result), flush=True)


main()
