// What a certificate says, for a 4D method that wants to know whom it
// talks to or to check a certificate before installing it: the peer's of a
// TLS stream (UVO_TLSPeerCertificate), or one from a file or BLOB
// (UVO_CertificateInfo). Both give two text arrays, names and values, one
// pair per item (an item that occurs several times, such as "dns", gives
// several pairs):
//
//   subject, issuer        the name on one line (RFC 2253, UTF-8)
//   subject.<field>        each field of the name by its short name
//   issuer.<field>         (CN, O, OU, C, L, ST, emailAddress...)
//   dns, ip, email, uri    each subject alternative name (DNS names as the
//                          certificate holds them: IDN names in their
//                          ASCII "xn--" form; addresses as text)
//   notBefore, notAfter    validity, "YYYY-MM-DDTHH:MM:SSZ" (UTC)
//   notBeforeSeconds,      the same as seconds since 1970 (decimal text)
//   notAfterSeconds
//   serial                 the serial number, upper-case hexadecimal
//   sha256                 the certificate's SHA-256 fingerprint, as
//                          `openssl x509 -fingerprint -sha256` prints it
//   keySha256              the SHA-256 of the public key in base64, the form
//                          UVO_TLSPinServerKey takes
//   keyType, keyBits       the key's algorithm (RSA, EC, ED25519...) and size
//   verification           the verification result in words ("ok", or
//                          OpenSSL's reason)
//   chain                  the certificates as PEM, the certificate first
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_table.h"
#include "net/tls/certificates.h"
#include "net/tls/openssl_owners.h"
#include "net/tls/tls_layer.h"
#include "platform/endpoint.h"
#include "platform/files.h"

namespace uvo::tls {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxCertificateFile = 16 * 1024 * 1024;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string NameLine(const X509_NAME* name) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(bio.get());
}

void AddNameFields(Fields& fields, const char* prefix, const X509_NAME* name) {
  fields.emplace_back(prefix, NameLine(name));
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* field = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    char dotted[80];
    if (field == nullptr) {
      OBJ_obj2txt(dotted, sizeof dotted, X509_NAME_ENTRY_get_object(entry), 1);
      field = dotted;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    fields.emplace_back(std::string(prefix) + "." + field,
                        length >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length))
                                    : std::string());
    OPENSSL_free(utf8);
  }
}

std::string AsnText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

void AddAlternativeNames(Fields& fields, X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    switch (name->type) {
      case GEN_DNS: fields.emplace_back("dns", AsnText(name->d.dNSName)); break;
      case GEN_EMAIL: fields.emplace_back("email", AsnText(name->d.rfc822Name)); break;
      case GEN_URI: fields.emplace_back("uri", AsnText(name->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
        platform::Endpoint address;
        const int length = ASN1_STRING_length(bytes);
        if (length != 4 && length != 16) break;
        address.family = length == 4 ? platform::Family::IPv4 : platform::Family::IPv6;
        std::copy_n(ASN1_STRING_get0_data(bytes), length, address.bytes.begin());
        fields.emplace_back("ip", platform::FormatAddress(address));
        break;
      }
      default: break;
    }
  }
  GENERAL_NAMES_free(names);
}

void AddTime(Fields& fields, const char* name, const ASN1_TIME* time) {
  std::tm broken{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", broken.tm_year + 1900, broken.tm_mon + 1,
                broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
  fields.emplace_back(name, text);
  // Seconds since 1970: the difference from the epoch, as OpenSSL counts it.
  int days = 0, seconds = 0;
  const ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  if (epoch != nullptr && ASN1_TIME_diff(&days, &seconds, epoch, time) == 1) {
    fields.emplace_back(std::string(name) + "Seconds",
                        std::to_string(static_cast<std::int64_t>(days) * 86400 + seconds));
  }
  ASN1_TIME_free(const_cast<ASN1_TIME*>(epoch));
}

std::string Hex(const unsigned char* bytes, std::size_t length, bool colons) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (colons && i > 0) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string Pem(X509* certificate) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return BioText(bio.get());
}

Fields FieldsOf(X509* certificate, const STACK_OF(X509)* chain, const std::string& verification) {
  Fields fields;
  AddNameFields(fields, "subject", X509_get_subject_name(certificate));
  AddNameFields(fields, "issuer", X509_get_issuer_name(certificate));
  AddAlternativeNames(fields, certificate);
  AddTime(fields, "notBefore", X509_get0_notBefore(certificate));
  AddTime(fields, "notAfter", X509_get0_notAfter(certificate));
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) {
    char* hex = BN_bn2hex(serial);
    if (hex != nullptr) fields.emplace_back("serial", hex);
    OPENSSL_free(hex);
    BN_free(serial);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1) fields.emplace_back("sha256", Hex(digest, size, true));
  // The digest of the whole DER SubjectPublicKeyInfo (X509_pubkey_digest
  // would take the key's bits alone), as pins are made.
  unsigned char* spki = nullptr;
  const int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &spki);
  const bool keyDigested = spkiLength > 0 && EVP_Digest(spki, static_cast<std::size_t>(spkiLength), digest, &size,
                                                        EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  if (keyDigested) {
    unsigned char base64[64];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    fields.emplace_back("keySha256", std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length)));
  }
  if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
    const char* type = EVP_PKEY_get0_type_name(key);
    fields.emplace_back("keyType", type != nullptr ? type : "");
    fields.emplace_back("keyBits", std::to_string(EVP_PKEY_get_bits(key)));
  }
  fields.emplace_back("verification", verification);
  std::string pem = Pem(certificate);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* next = sk_X509_value(chain, i);
    if (X509_cmp(next, certificate) != 0) pem += Pem(next);
  }
  fields.emplace_back("chain", pem);
  ERR_clear_error();
  return fields;
}

std::string VerificationText(long result) {
  return result == X509_V_OK ? "ok" : X509_verify_cert_error_string(result);
}

// The fields into the two arrays: the count, or -1 when an argument is no
// text array or the host would not grow one.
std::int32_t StoreFields(CommandCall& call, int namesArgument, const Fields& fields) {
  ValueRecord* names = call.Array(namesArgument);
  ValueRecord* values = call.Array(namesArgument + 1);
  if (names == nullptr || values == nullptr || names->kind != abi::kKindTextArray ||
      values->kind != abi::kKindTextArray) {
    return -1;
  }
  const auto count = static_cast<std::int32_t>(fields.size());
  if (!HostResizeArray(names, count) || !HostResizeArray(values, count)) return -1;
  const ArrayElements nameElements(names, abi::kKindTextArray);
  const ArrayElements valueElements(values, abi::kKindTextArray);
  for (std::size_t i = 1; i <= fields.size(); ++i) {
    if (i <= nameElements.Count()) nameElements.SetText(i, BytesToText(fields[i - 1].first, abi::kCharsetUTF8));
    if (i <= valueElements.Count()) valueElements.SetText(i, BytesToText(fields[i - 1].second, abi::kCharsetUTF8));
  }
  return count;
}

// Verifies a certificate against the client trust, with the certificates
// after it as the chain offered.
std::string VerifyAgainstTrust(X509* certificate, STACK_OF(X509)* untrusted) {
  std::int32_t ignored = 0;
  X509_STORE* store = ClientTrustStore(ignored);
  if (store == nullptr) return "the trust could not be loaded";
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (context == nullptr) return "out of memory";
  std::string text = "out of memory";
  if (X509_STORE_CTX_init(context, store, certificate, untrusted) == 1) {
    X509_verify_cert(context);
    text = VerificationText(X509_STORE_CTX_get_error(context));
  }
  X509_STORE_CTX_free(context);
  ERR_clear_error();
  return text;
}

}  // namespace
}  // namespace uvo::tls

namespace uvo::commands {

using namespace uvo::tls;

// The peer certificate of a TLS stream whose handshake finished: the count
// of name/value pairs; -1 invalid handle (or arrays that are no text
// arrays); -2 not a TLS stream; -3 the handshake has not finished or the
// peer sent no certificate.
void UVO_TLSPeerCertificate(CommandCall& call) {
  net::StreamRecord* record = net::LookupStream(call.Longint(1));
  if (record == nullptr) return call.ReturnLongint(-1);
  if (ConnectionOf(*record) == nullptr) return call.ReturnLongint(-2);
  net::PollStream(record, net::kStepOnly);
  SSL* connection = ConnectionOf(*record);
  if (connection == nullptr || SSL_is_init_finished(connection) == 0) return call.ReturnLongint(-3);
  const X509Ptr peer(SSL_get1_peer_certificate(connection));
  if (peer == nullptr) return call.ReturnLongint(-3);
  const Fields fields =
      FieldsOf(peer.get(), SSL_get_peer_cert_chain(connection), VerificationText(SSL_get_verify_result(connection)));
  call.ReturnLongint(StoreFields(call, 2, fields));
}

// A certificate from a BLOB (PEM or DER) or, when the BLOB is empty, from
// the file the path names; the certificates after the first are its chain,
// and it is verified against the client trust (UVO_TLSSetTrust). The count
// of pairs; -1 arrays that are no text arrays; -3 no certificate in the
// bytes; a positive system error number for a file that cannot be read.
void UVO_CertificateInfo(CommandCall& call) {
  std::string bytes;
  {
    const LockedHandle locked(*call.Blob(1));
    if (locked.Refused()) return call.ReturnLongint(-1);
    bytes.assign(locked.View());
  }
  if (bytes.empty()) {
    const std::string path = TextToBytes(NormalisePath(TextView(call.Text(2))), abi::kCharsetSystem);
    if (path.empty() || path.find('\0') != std::string::npos) return call.ReturnLongint(2);
    if (const int error = platform::ReadRegularFile(path, kMaxCertificateFile, &bytes); error != 0) {
      return call.ReturnLongint(error);
    }
  }
  std::vector<X509Ptr> found = ParseCertificates(bytes);
  if (found.empty()) return call.ReturnLongint(-3);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; chain != nullptr && i < found.size(); ++i) sk_X509_push(chain, found[i].get());
  const std::string verification = VerifyAgainstTrust(found[0].get(), chain);
  const Fields fields = FieldsOf(found[0].get(), chain, verification);
  sk_X509_free(chain);
  call.ReturnLongint(StoreFields(call, 3, fields));
}

}  // namespace uvo::commands
