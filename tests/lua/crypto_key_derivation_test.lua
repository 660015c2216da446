-- PBKDF2, HKDF and scrypt against RFC vectors, Python's hashlib and
-- `cryptography`, and `openssl kdf`; their refusals of bad parameters.
local check = require "check"
local peer = require "kdf_peer"
local shell = require "shell"

local unhex, hex = peer.unhex, peer.hex
local names = { [1] = "sha1", [224] = "sha224", [256] = "sha256", [384] = "sha384", [512] = "sha512" }

local tests = {}

-- RFC 5869 appendix A, test cases 1 to 3 (SHA-256): PRK and OKM.
function tests.hkdf_rfc5869_vectors()
  local long = {}
  for i = 0, 0x4f do long[#long + 1] = string.char(i) end
  local salt2, info2 = {}, {}
  for i = 0x60, 0xaf do salt2[#salt2 + 1] = string.char(i) end
  for i = 0xb0, 0xff do info2[#info2 + 1] = string.char(i) end
  local cases = {
    { unhex(string.rep("0b", 22)), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
      "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865" },
    { table.concat(long), table.concat(salt2), table.concat(info2), 82,
      "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
        .. "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87" },
    { unhex(string.rep("0b", 22)), "", "", 42,
      "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8" },
  }
  for i, c in ipairs(cases) do
    local ikm, salt, info, length, prk, okm = table.unpack(c)
    local r, out = UVO_DeriveKeyHKDF(256, 0, ikm, salt, info, length, nil)
    check.eq(hex(out), okm, "case " .. i .. " OKM")
    check.eq(r, length, "case " .. i .. " length")
    local r1, p = UVO_DeriveKeyHKDF(256, 1, ikm, salt, "ignored", 0, nil)
    check.eq(hex(p), prk, "case " .. i .. " PRK")
    check.eq(r1, 32, "extract gives the hash's length")
    local _, again = UVO_DeriveKeyHKDF(256, 2, p, "ignored", info, length, nil)
    check.eq(hex(again), okm, "case " .. i .. " expand of the PRK")
  end
end

function tests.hkdf_matches_cryptography()
  local requests, cases = {}, {}
  for code, name in pairs(names) do
    for _, mode in ipairs({ 0, 1, 2 }) do
      for _, c in ipairs({ { "ikm", "", "", 1 }, { string.rep("k", 100), "salt", "info", 100 },
        { "\0", string.rep("s", 200), "\1\2", 255 } }) do
        local key, salt, info, length = table.unpack(c)
        requests[#requests + 1] = { "hkdf", name, tostring(mode), peer.arg(key), peer.arg(salt), peer.arg(info),
          tostring(length) }
        cases[#cases + 1] = { code, mode, key, salt, info, length }
      end
    end
  end
  local answers = peer.ask(requests)
  for i, c in ipairs(cases) do
    local code, mode, key, salt, info, length = table.unpack(c)
    local _, out = UVO_DeriveKeyHKDF(code, mode, key, salt, info, length, nil)
    check.eq(hex(out), answers[i], "HKDF " .. code .. " mode " .. mode .. " length " .. length)
  end
end

-- RFC 7914 section 12, the first three vectors (the fourth takes 1 GiB).
function tests.scrypt_rfc7914_vectors()
  local cases = {
    { "", "", 16, 1, 1, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906" },
    { "password", "NaCl", 1024, 8, 16, "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640" },
    { "pleaseletmein", "SodiumChloride", 16384, 8, 1, "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887" },
  }
  for i, c in ipairs(cases) do
    local r, out = UVO_DeriveKeyScrypt(c[1], c[2], c[3], c[4], c[5], 64, nil)
    check.eq(hex(out), c[6], "RFC 7914 vector " .. i)
    check.eq(r, 64, "vector " .. i .. " length")
  end
end

function tests.pbkdf2_and_scrypt_match_hashlib_and_cryptography()
  local requests, cases = {}, {}
  for _, code in ipairs({ 1, 224, 256, 384, 512 }) do
    for _, c in ipairs({ { "password", "salt", 1, 20 }, { "", "", 2, 64 }, { string.rep("p", 200), "\0salt", 1000, 100 },
      { "pässwörd", string.rep("s", 64), 4096, 1 } }) do
      requests[#requests + 1] = { "pbkdf2", names[code], peer.arg(c[1]), peer.arg(c[2]), tostring(c[3]), tostring(c[4]) }
      cases[#cases + 1] = function(answer)
        local _, out = UVO_DeriveKeyPBKDF2(code, c[1], c[2], c[3], c[4], nil)
        check.eq(hex(out), answer, "PBKDF2 " .. code .. " iterations " .. c[3] .. " length " .. c[4])
      end
    end
  end
  for _, c in ipairs({ { "pw", "salt", 2, 1, 1, 1 }, { "", "", 1024, 2, 3, 33 }, { "\0\1", string.rep("x", 100), 256, 16, 1, 200 } }) do
    requests[#requests + 1] = { "scrypt", peer.arg(c[1]), peer.arg(c[2]), tostring(c[3]), tostring(c[4]), tostring(c[5]),
      tostring(c[6]) }
    cases[#cases + 1] = function(answer)
      local _, out = UVO_DeriveKeyScrypt(c[1], c[2], c[3], c[4], c[5], c[6], nil)
      check.eq(hex(out), answer, "scrypt N " .. c[3] .. " r " .. c[4] .. " p " .. c[5])
    end
  end
  local answers = peer.ask(requests)
  for i, run in ipairs(cases) do run(answers[i]) end
end

-- openssl kdf, a peer outside Python (its password and salt as hex).
function tests.derivations_match_openssl_kdf()
  local function openssl(args)
    return (shell("openssl kdf " .. args .. " 2>&1"):gsub("[:%s]", ""):lower())
  end
  local _, p = UVO_DeriveKeyPBKDF2(512, "secret", "NaCl-salt", 3000, 48, nil)
  check.eq(hex(p), openssl("-keylen 48 -kdfopt digest:SHA512 -kdfopt hexpass:" .. hex("secret")
    .. " -kdfopt hexsalt:" .. hex("NaCl-salt") .. " -kdfopt iter:3000 PBKDF2"), "openssl PBKDF2")
  local _, h = UVO_DeriveKeyHKDF(384, 0, "input key", "the salt", "context", 77, nil)
  check.eq(hex(h), openssl("-keylen 77 -kdfopt digest:SHA384 -kdfopt hexkey:" .. hex("input key")
    .. " -kdfopt hexsalt:" .. hex("the salt") .. " -kdfopt hexinfo:" .. hex("context") .. " HKDF"), "openssl HKDF")
  local _, s = UVO_DeriveKeyScrypt("pass", "salt", 4096, 4, 2, 40, nil)
  check.eq(hex(s), openssl("-keylen 40 -kdfopt hexpass:" .. hex("pass") .. " -kdfopt hexsalt:" .. hex("salt")
    .. " -kdfopt n:4096 -kdfopt r:4 -kdfopt p:2 SCRYPT"), "openssl SCRYPT")
end

-- Each refusal gives its result and makes no BLOB.
function tests.bad_parameters_are_refused_with_their_result()
  local cases = {
    { "PBKDF2 unknown code", -1, UVO_DeriveKeyPBKDF2, 2, "pw", "s", 1, 16 },
    { "PBKDF2 checksum code", -1, UVO_DeriveKeyPBKDF2, 100, "pw", "s", 1, 16 },
    { "PBKDF2 MD4", -1, UVO_DeriveKeyPBKDF2, 4, "pw", "s", 1, 16 },
    { "PBKDF2 0 iterations", -3, UVO_DeriveKeyPBKDF2, 256, "pw", "s", 0, 16 },
    { "PBKDF2 negative iterations", -3, UVO_DeriveKeyPBKDF2, 256, "pw", "s", -5, 16 },
    { "PBKDF2 length 0", -2, UVO_DeriveKeyPBKDF2, 256, "pw", "s", 1, 0 },
    { "PBKDF2 length over 1 MB", -2, UVO_DeriveKeyPBKDF2, 256, "pw", "s", 1, 1048577 },
    { "PBKDF2 huge length", -2, UVO_DeriveKeyPBKDF2, 256, "pw", "s", 1, 2147483647 },
    { "HKDF unknown code", -1, UVO_DeriveKeyHKDF, 7, 0, "k", "", "", 16 },
    { "HKDF unknown mode", -1, UVO_DeriveKeyHKDF, 256, 3, "k", "", "", 16 },
    { "HKDF negative mode", -1, UVO_DeriveKeyHKDF, 256, -1, "k", "", "", 16 },
    { "HKDF unknown mode and length", -1, UVO_DeriveKeyHKDF, 256, 3, "k", "", "", 0 },
    { "HKDF unknown code and mode", -1, UVO_DeriveKeyHKDF, 0, 9, "k", "", "", -1 },
    { "HKDF length 0", -2, UVO_DeriveKeyHKDF, 256, 0, "k", "", "", 0 },
    { "HKDF over 255 hashes", -2, UVO_DeriveKeyHKDF, 256, 0, "k", "", "", 255 * 32 + 1 },
    { "HKDF expand over 255 hashes", -2, UVO_DeriveKeyHKDF, 1, 2, "k", "", "", 255 * 20 + 1 },
    { "scrypt N not a power of 2", -3, UVO_DeriveKeyScrypt, "pw", "s", 1000, 8, 1, 32 },
    { "scrypt N 1", -3, UVO_DeriveKeyScrypt, "pw", "s", 1, 8, 1, 32 },
    { "scrypt N 0", -3, UVO_DeriveKeyScrypt, "pw", "s", 0, 8, 1, 32 },
    { "scrypt N negative", -3, UVO_DeriveKeyScrypt, "pw", "s", -2147483648, 8, 1, 32 },
    { "scrypt r 0", -3, UVO_DeriveKeyScrypt, "pw", "s", 16, 0, 1, 32 },
    { "scrypt p 0", -3, UVO_DeriveKeyScrypt, "pw", "s", 16, 8, 0, 32 },
    { "scrypt r p too large", -3, UVO_DeriveKeyScrypt, "pw", "s", 2, 65536, 16384, 32 },
    { "scrypt N too large for r 1", -3, UVO_DeriveKeyScrypt, "pw", "s", 65536, 1, 1, 32 },
    { "scrypt 2 GiB", -4, UVO_DeriveKeyScrypt, "pw", "s", 1 << 21, 8, 1, 32 },
    { "scrypt N 2^30", -4, UVO_DeriveKeyScrypt, "pw", "s", 1 << 30, 8, 1, 32 },
    { "scrypt p's blocks", -4, UVO_DeriveKeyScrypt, "pw", "s", 2, 1024, 1048575, 32 },
    { "scrypt length 0", -2, UVO_DeriveKeyScrypt, "pw", "s", 16, 8, 1, 0 },
    { "scrypt negative length", -2, UVO_DeriveKeyScrypt, "pw", "s", 16, 8, 1, -1 },
  }
  for _, c in ipairs(cases) do
    local args = { table.unpack(c, 4) }
    args[#args + 1] = nil
    local r, out = check.no_leak(c[1], c[3], table.unpack(args, 1, #args + 1))
    check.eq(r, c[2], c[1])
    check.eq(out, nil, c[1] .. ": no key")
  end
  -- Extract alone ignores the length asked for.
  check.eq((UVO_DeriveKeyHKDF(512, 1, "k", "s", "", 7, nil)), 64, "extract takes the hash's length")
  -- The limits themselves are allowed.
  check.eq((UVO_DeriveKeyPBKDF2(256, "pw", "s", 1, 1048576, nil)), 1048576, "PBKDF2 of 1 MB")
  check.eq((UVO_DeriveKeyHKDF(1, 0, "k", "", "", 255 * 20, nil)), 5100, "HKDF of 255 hashes")
end

check.run(tests, "key derivation tests", function(name)
  check.eq(uvo.live_objects().misuse, 0, name .. ": no misuse")
end)
