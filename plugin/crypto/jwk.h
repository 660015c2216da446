// JSON Web Keys (RFC 7517, 7518 and 8037): the members of one key read from
// its JSON text, and the JSON text written for a key's members.
//
// Only what a key needs is read: the top-level object's members whose
// values are strings. Other values (numbers, arrays such as "key_ops" or
// "x5c", nested objects) are passed over, so that a key published with
// extra members loads; a text that is not one well-formed JSON object, or
// that gives a member twice, is refused (a key whose members could be read
// two ways is no key). The reader walks the text once, without recursion,
// so that no input can exhaust the stack.
#pragma once

#include <openssl/crypto.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::crypto {

// Bytes that may be a secret: wiped when they go. Whoever fills one reserves
// its room first, so that no grown-out-of copy is left behind unwiped.
class WipedString : public std::string {
 public:
  using std::string::string;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  explicit WipedString(std::string&& taken) noexcept : std::string(std::move(taken)) {}
  WipedString(WipedString&& other) noexcept : std::string(std::move(static_cast<std::string&>(other))) {}
  WipedString& operator=(WipedString&& other) noexcept {
    Wipe();
    std::string::operator=(std::move(static_cast<std::string&>(other)));
    return *this;
  }
  ~WipedString() { Wipe(); }
  void Wipe() { OPENSSL_cleanse(data(), size()); }
};

// The string members of a JWK's object, by name, decoded from their JSON
// escapes into UTF-8. The values of private members are secrets: the map
// are wiped when they go.
class JwkMembers {
 public:
  // The member's value, or null when the object has no string member of
  // that name.
  const WipedString* Find(std::string_view name) const;
  // False when the name was already there.
  bool Add(std::string name, WipedString value);

 private:
  std::map<std::string, WipedString, std::less<>> members_;
};

// The members of the JSON object that is the whole text (white space around
// it allowed), or nothing when the text is not exactly one object.
std::optional<JwkMembers> ReadJwkMembers(std::string_view text);

// The bytes of a member holding base64url without padding (RFC 7515
// section 2): nothing for a missing member, a character outside that
// alphabet, padding, or a length no encoding has.
std::optional<WipedString> JwkBytes(const JwkMembers& members, std::string_view name);

// base64url without padding, as JWK members are written.
WipedString JwkEncode(std::string_view bytes);

}  // namespace uvo::crypto
