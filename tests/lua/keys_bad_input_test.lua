-- Bad and extreme input for the key, signature, AEAD and RSA-OAEP commands:
-- each answers with its documented result, leaks nothing, releases no
-- plaintext after a failed check, and survives failing host operations.
local check = require "check"
local files = require "files"

local rsa = UVO_KeyGenerate("RSA", 2048)
local p256 = UVO_KeyGenerate("P-256", 0)
local p384 = UVO_KeyGenerate("P-384", 0)
local ed = UVO_KeyGenerate("Ed25519", 0)
local function export(key, form, password)
  local r, bytes = UVO_KeyExport(key, form, nil, password or "")
  check.eq(r, 0, "export")
  return bytes
end
local p256public = UVO_KeyLoad(export(p256, 2), "")

local tests = {}

function tests.generate_refusals()
  for _, c in ipairs({ { "RSA", 1024, -2 }, { "RSA", 2047, -2 }, { "RSA", 4097, -2 }, { "RSA", -2048, -2 },
    { "P-192", 0, -1 }, { "X25519", 0, -1 }, { "", 0, -1 }, { "DSA", 2048, -1 } }) do
    check.eq(check.no_leak("generate", UVO_KeyGenerate, c[1], c[2]), c[3], "generate " .. c[1] .. " " .. c[2])
  end
  -- Aliases and case: the names are looked up without regard to case.
  for _, name in ipairs({ "secp256r1", "prime256v1", "p-256", "ed25519", "rsa" }) do
    local key = UVO_KeyGenerate(name, 0)
    check.truthy(key > 0, "generate " .. name)
    UVO_KeyFree(key)
  end
end

function tests.truncated_and_corrupt_keys()
  local whole = { export(rsa, 1), export(rsa, 3), export(p256, 2), export(p256, 4), export(ed, 1), export(ed, 3),
    export(p384, 5) }
  for _, bytes in ipairs(whole) do
    for _, cut in ipairs({ 1, 10, #bytes // 2, #bytes - 30, #bytes - 2 }) do
      -- (A PEM without its last line break still reads: the cuts end earlier.)
      local r = check.no_leak("cut key", UVO_KeyLoad, bytes:sub(1, cut), "")
      check.eq(r, -7, "key cut to " .. cut .. " of " .. #bytes)
    end
  end
  local junk = { "\0", string.rep("\0", 100), "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", files.random_bytes(3000, 4), "not a key" }
  for i, bytes in ipairs(junk) do check.eq(check.no_leak("junk", UVO_KeyLoad, bytes, ""), -7, "junk " .. i) end
  check.eq(UVO_KeyLoad(nil, ""), -7, "no BLOB")
  check.eq(UVO_KeyLoad("", ""), -7, "empty BLOB")
  check.eq(UVO_KeyLoad(string.rep(" ", 1048577), ""), -7, "larger than 1 MB")
  check.eq(UVO_KeyLoadFile("no such file.pem", ""), -8, "missing file")
  check.eq(UVO_KeyLoadFile("", ""), -8, "empty path")
  files.write("empty.pem", "")
  check.eq(UVO_KeyLoadFile("empty.pem", ""), -7, "empty file")
  check.eq(UVO_KeyLoadFile(".", ""), -8, "a folder")
end

function tests.passwords()
  local locked = export(p256, 1, "correct horse")
  check.eq(UVO_KeyLoad(locked, "wrong horse"), -4, "wrong password")
  check.eq(UVO_KeyLoad(locked, ""), -4, "no password")
  check.eq(UVO_KeyLoad(locked, string.rep("x", 5000)), -4, "a very long password")
  local key = UVO_KeyLoad(locked, "correct horse")
  check.truthy(key > 0, "right password")
  UVO_KeyFree(key)
  -- A password for a key that has none is not needed, and not in the way.
  key = UVO_KeyLoad(export(p256, 1), "unused")
  check.truthy(key > 0, "password for a plain key")
  UVO_KeyFree(key)
  -- Non-ASCII passwords are their UTF-8 bytes.
  locked = export(ed, 3, "pässwörd")
  key = UVO_KeyLoad(locked, "pässwörd")
  check.truthy(key > 0, "UTF-8 password")
  UVO_KeyFree(key)
  -- Public forms take no password, and the password does not encrypt them.
  check.eq(export(p256, 2, "x"), export(p256, 2), "public PEM with a password")
end

function tests.wrong_key_for_the_algorithm()
  local cases = {
    { rsa, "ES256" }, { rsa, "EdDSA" }, { rsa, "ECDSA-SHA256" },
    { p256, "RS256" }, { p256, "PS256" }, { p256, "EdDSA" }, { p256, "ES384" }, { p256, "ES512" },
    { p384, "ES256" }, { ed, "ES256" }, { ed, "RS256" }, { ed, "ECDSA-SHA512" },
    { p256public, "ES256" },  -- signing needs the private part
  }
  for _, c in ipairs(cases) do
    local r, signature = check.no_leak("sign", UVO_SignBLOB, c[1], c[2], "data", nil)
    check.eq(r, -3, "sign with key " .. c[1] .. " and " .. c[2])
    check.eq(signature, nil, "no signature")
    if c[1] ~= p256public then
      check.eq(UVO_VerifyBLOB(c[1], c[2], "data", string.rep("s", 64)), -3, "verify with key " .. c[1] .. " and " .. c[2])
    end
  end
  for _, key in ipairs({ p256, ed, p256public }) do
    check.eq(UVO_KeyEncryptBLOB(key, "RSA-OAEP-256", "secret"), -3, "OAEP with key " .. key)
  end
  local rsaPublic = UVO_KeyLoad(export(rsa, 2), "")
  local _, ciphertext = UVO_KeyEncryptBLOB(rsaPublic, "RSA-OAEP", "secret")
  check.eq(#ciphertext, 256, "encrypting takes the public key")
  local r, left = UVO_KeyDecryptBLOB(rsaPublic, "RSA-OAEP", ciphertext)
  check.eq(r, -3, "decrypting needs the private part")
  check.eq(left, ciphertext, "the data is left")
  check.eq(UVO_KeyDecryptBLOB(rsa, "RSA-OAEP-256", ciphertext), -6, "OAEP with another hash")
  check.eq(UVO_KeyDecryptBLOB(rsa, "RSA-OAEP", ciphertext:sub(1, -2)), -6, "cut ciphertext")
  check.eq(UVO_KeyDecryptBLOB(rsa, "RSA-OAEP", ""), -6, "no ciphertext")
  check.eq(UVO_KeyEncryptBLOB(rsa, "RSA-OAEP", string.rep("x", 215)), -5, "too long for RSA-OAEP (2048 bits, SHA-1)")
  check.eq(UVO_KeyExport(p256public, 1, nil, ""), -3, "private PEM of a public key")
  check.eq(UVO_KeyExport(p256public, 5, nil, ""), -3, "private JWK of a public key")
  UVO_KeyFree(rsaPublic)
end

function tests.unknown_names_ids_and_forms()
  for _, name in ipairs({ "", "HS256", "RS1", "SHA-256", "AES-256-CBC", "ES256K", "none", "RS256\0" }) do
    check.eq(UVO_SignBLOB(p256, name, "data", nil), -1, "sign with '" .. name .. "'")
    check.eq(UVO_VerifyBLOB(p256, name, "data", "sig"), -1, "verify with '" .. name .. "'")
    check.eq(UVO_KeyEncryptBLOB(rsa, name, "data"), -1, "OAEP with '" .. name .. "'")
    check.eq(UVO_AEADEncryptBLOB(name, string.rep("k", 32), string.rep("n", 12), "", "data", nil), -1, "AEAD '" .. name .. "'")
  end
  local freed = UVO_KeyGenerate("Ed25519", 0)
  check.eq(UVO_KeyFree(freed), 0, "free")
  for _, id in ipairs({ 0, -1, freed, 2147483647, -2147483648 }) do
    check.eq(UVO_SignBLOB(id, "EdDSA", "data", nil), -1, "sign with id " .. id)
    check.eq(UVO_VerifyBLOB(id, "EdDSA", "data", "sig"), -1, "verify with id " .. id)
    check.eq(UVO_KeyEncryptBLOB(id, "RSA-OAEP", "data"), -1, "OAEP with id " .. id)
    check.eq(UVO_KeyExport(id, 2, nil, ""), -1, "export id " .. id)
    check.same({ UVO_KeyInfo(id) }, { -1, "", 0, 0 }, "info of id " .. id)
    check.eq(UVO_KeyFree(id), -1, "free id " .. id)
  end
  for _, form in ipairs({ 0, 7, -1, 2147483647 }) do
    check.eq(UVO_KeyExport(p256, form, nil, ""), -1, "form " .. form)
  end
end

function tests.jwk_refusals()
  local _, jwk = UVO_KeyExport(p256, 6, nil, "")
  local x, y = jwk:match('"x":"([^"]+)","y":"([^"]+)"')
  local cases = {
    { "{", -7 }, { "{}", -7 }, { "{}x", -7 }, { '{"kty":"RSA"}', -7 }, { '{"kty":1}', -7 },
    { '{"kty":"oct","k":"AAAA"}', -1 }, { '{"kty":"OKP","crv":"X25519","x":"AAAA"}', -1 },
    { '{"kty":"EC","crv":"secp256r1","x":"' .. x .. '","y":"' .. y .. '"}', -1 },
    { '{"kty":"EC","crv":"P-384","x":"' .. x .. '","y":"' .. y .. '"}', -7 },
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. x .. '"}', -7 },  -- not on the curve
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '"}', -7 },
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '=","y":"' .. y .. '"}', -7 },  -- padding
    { '{"kty":"EC","crv":"P-256","x":"' .. x:gsub("^.", "+") .. '","y":"' .. y .. '"}', -7 },
    { '{"kty":"EC","kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. y .. '"}', -7 },  -- a member twice
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. y .. '","d":"AA"}', -7 },  -- d of another key
    { '{"kty":"OKP","crv":"Ed25519","x":"AAAA"}', -7 },
    { '{"kty":"RSA","n":"","e":"AQAB"}', -7 },
    { '{"kty":"RSA","n":"AQAB","e":"AQAB","p":"AQAB"}', -7 },
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. y .. '","z":' .. string.rep("[", 100000) .. "}", -7 },
    { '{"kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. y .. '","z":"\\ud800"}', -7 },
  }
  for i, c in ipairs(cases) do
    check.eq(check.no_leak("jwk", UVO_KeyLoad, c[1], ""), c[2], "JWK case " .. i)
  end
  -- Extra members of every kind, escapes and white space are read past.
  local padded = '  {\n "use" : "sig", "key_ops":["verify",{"a":[1,2.5e-3,true,null]}], "kid":"k\\u00e9\\"y",\n' ..
    '"kty":"EC","crv":"P-256","x":"' .. x .. '","y":"' .. y .. '","n":-0.5E+2} '
  local key = UVO_KeyLoad(padded, "")
  check.truthy(key > 0, "a JWK with extra members")
  check.eq(export(key, 2), export(p256, 2), "the same key")
  UVO_KeyFree(key)
end

function tests.tampered_signatures()
  local data = files.random_bytes(300, 9)
  for _, c in ipairs({ { p256, "ES256" }, { ed, "EdDSA" }, { rsa, "PS256" }, { p256, "ECDSA-SHA256" } }) do
    local _, signature = UVO_SignBLOB(c[1], c[2], data, nil)
    for i = 1, #signature, 7 do
      local tampered = signature:sub(1, i - 1) .. string.char(signature:byte(i) ~ 4) .. signature:sub(i + 1)
      check.eq(UVO_VerifyBLOB(c[1], c[2], data, tampered), -6, c[2] .. " byte " .. i)
    end
    for _, bad in ipairs({ "", nil, signature .. "\0", signature:sub(1, -2), string.rep("\0", #signature) }) do
      check.eq(check.no_leak("verify", UVO_VerifyBLOB, c[1], c[2], data, bad), -6, c[2] .. " bad signature")
    end
  end
  -- ECDSA signatures are not unique: a new one each time, each verifying.
  local _, a = UVO_SignBLOB(p256, "ES256", data, nil)
  local _, b = UVO_SignBLOB(p256, "ES256", data, nil)
  check.truthy(a ~= b, "ECDSA is randomised")
  check.eq(UVO_VerifyBLOB(p256public, "ES256", data, b), 0, "the public key verifies")
end

function tests.aead_refusals_and_tampering()
  local key, nonce = files.random_bytes(32, 1), files.random_bytes(12, 2)
  local plaintext = files.random_bytes(1000, 3)
  for _, c in ipairs({ { "AES-256-GCM", string.rep("k", 31), nonce }, { "AES-128-GCM", key, nonce },
    { "ChaCha20-Poly1305", key, string.rep("n", 8) }, { "ChaCha20-Poly1305", key, "" },
    { "AES-256-GCM", key, "" }, { "AES-256-GCM", key, string.rep("n", 129) }, { "AES-256-GCM", nil, nonce } }) do
    local r, data, tag = check.no_leak("seal", UVO_AEADEncryptBLOB, c[1], c[2], c[3], "", plaintext, nil)
    check.eq(r, -2, c[1] .. " refuses key " .. #(c[2] or "") .. ", nonce " .. #c[3])
    check.eq(data, plaintext, "data untouched")
    check.eq(tag, nil, "no tag")
  end
  local r, ciphertext, tag = UVO_AEADEncryptBLOB("ChaCha20-Poly1305", key, nonce, "header", plaintext, "old tag")
  check.eq(r, 0, "seal")
  check.eq(#tag, 16, "the tag BLOB's old bytes are replaced")
  for _, c in ipairs({
    { "a flipped ciphertext bit", ciphertext:sub(1, 99) .. string.char(ciphertext:byte(100) ~ 1) .. ciphertext:sub(101), tag, "header" },
    { "a flipped tag bit", ciphertext, tag:sub(1, 15) .. string.char(tag:byte(16) ~ 1), "header" },
    { "other data", ciphertext, tag, "headex" },
    { "no data", ciphertext, tag, "" },
    { "a cut ciphertext", ciphertext:sub(1, -2), tag, "header" },
  }) do
    local r2, left = check.no_leak("open", UVO_AEADDecryptBLOB, "ChaCha20-Poly1305", key, nonce, c[4], c[2], c[3])
    check.eq(r2, -6, c[1])
    check.eq(left, c[2], c[1] .. ": the ciphertext is left, no plaintext")
  end
  for _, bad in ipairs({ "", nil, tag:sub(1, 12), tag .. "x" }) do
    local r2, left = UVO_AEADDecryptBLOB("ChaCha20-Poly1305", key, nonce, "header", ciphertext, bad)
    check.eq(r2, -2, "a tag of " .. #(bad or "") .. " bytes")
    check.eq(left, ciphertext, "left as it was")
  end
  check.eq(UVO_AEADDecryptBLOB("AES-256-GCM", key, nonce, "header", ciphertext, tag), -6, "another cipher")
  -- No data at all: the tag covers the additional data alone.
  local r3, none, tag2 = UVO_AEADEncryptBLOB("AES-256-GCM", key, nonce, "only this", nil, nil)
  check.eq(r3, 0, "seal nothing")
  check.eq(none, nil, "no data BLOB made")
  check.eq(UVO_AEADDecryptBLOB("AES-256-GCM", key, nonce, "only this", nil, tag2), 0, "open nothing")
  check.eq(UVO_AEADDecryptBLOB("AES-256-GCM", key, nonce, "only that", "", tag2), -6, "other additional data")
end

function tests.large_blobs()
  local big = files.random_bytes(1 << 16, 5):rep(512)  -- 32 MB
  local key, nonce = files.random_bytes(32, 6), files.random_bytes(12, 7)
  for _, alg in ipairs({ "AES-256-GCM", "ChaCha20-Poly1305" }) do
    local r, ciphertext, tag = UVO_AEADEncryptBLOB(alg, key, nonce, big:sub(1, 1000), big, nil)
    check.eq(r, 0, alg .. " seals 32 MB")
    check.truthy(ciphertext ~= big and #ciphertext == #big, alg .. " ciphertext")
    local r2, plaintext = UVO_AEADDecryptBLOB(alg, key, nonce, big:sub(1, 1000), ciphertext, tag)
    check.eq(r2, 0, alg .. " opens 32 MB")
    check.truthy(plaintext == big, alg .. " round trip")
  end
  for _, c in ipairs({ { ed, "EdDSA" }, { p256, "ES256" }, { rsa, "RS512" } }) do
    local r, signature = UVO_SignBLOB(c[1], c[2], big, nil)
    check.eq(r, 0, c[2] .. " signs 32 MB")
    check.eq(UVO_VerifyBLOB(c[1], c[2], big, signature), 0, c[2] .. " verifies 32 MB")
    check.eq(UVO_VerifyBLOB(c[1], c[2], big:sub(2), signature), -6, c[2] .. " other 32 MB")
    -- An empty message signs and verifies too.
    local r2, s2 = UVO_SignBLOB(c[1], c[2], nil, nil)
    check.eq(r2, 0, c[2] .. " signs nothing")
    check.eq(UVO_VerifyBLOB(c[1], c[2], "", s2), 0, c[2] .. " verifies nothing")
  end
end

-- Host failures: each group meets the first failure of every host operation
-- it uses, leaks no host object, and leaves no key behind in the table.
function tests.host_failures()
  local pem, locked, jwk = export(p256, 1), export(p256, 1, "pw"), export(ed, 5)
  local key, nonce = string.rep("k", 32), string.rep("n", 12)
  local _, sealed, tag = UVO_AEADEncryptBLOB("AES-256-GCM", key, nonce, "", "secret data", nil)
  local groups = {
    { "load", { "LockHandle", "ConvertCharset" }, function()
        for _, k in ipairs({ UVO_KeyLoad(pem, ""), UVO_KeyLoad(locked, "pw"), UVO_KeyLoad(jwk, "") }) do
          if k > 0 then UVO_KeyFree(k) end
        end
      end },
    { "export", { "NewHandle", "SetHandleSize", "LockHandle", "ConvertCharset" }, function()
        UVO_KeyExport(p256, 1, nil, "pw")
        UVO_KeyExport(ed, 6, "old", "")
      end },
    { "sign", { "NewHandle", "SetHandleSize", "LockHandle" }, function()
        UVO_SignBLOB(ed, "EdDSA", "data", nil)
        UVO_SignBLOB(p256, "ES256", "data", "old signature")
        UVO_VerifyBLOB(ed, "EdDSA", "data", "signature")
      end },
    { "aead", { "NewHandle", "SetHandleSize", "LockHandle" }, function()
        UVO_AEADEncryptBLOB("AES-256-GCM", key, nonce, "aad", "data", nil)
        local r, left = UVO_AEADDecryptBLOB("AES-256-GCM", key, nonce, "", sealed, tag)
        check.truthy(r == 0 and left == "secret data" or left == sealed, "no half-decrypted data")
      end },
    { "oaep", { "SetHandleSize", "LockHandle" }, function()
        local _, c = UVO_KeyEncryptBLOB(rsa, "RSA-OAEP", "secret")
        UVO_KeyDecryptBLOB(rsa, "RSA-OAEP", c)
      end },
  }
  local probe = UVO_KeyGenerate("Ed25519", 0)
  UVO_KeyFree(probe)
  for _, group in ipairs(groups) do
    local name, ops, run = group[1], group[2], group[3]
    for _, op in ipairs(ops) do
      for nth = 1, 3 do
        uvo.fail(op, nth)
        check.no_leak(op .. " " .. name, run)
        local fired = uvo.fired(op)
        uvo.clear_failures()
        if nth == 1 then check.truthy(fired > 0, op .. " never failed in " .. name) end
      end
    end
  end
  -- Every key loaded on the way was freed: the table holds only the keys
  -- this test made at its start.
  local next = UVO_KeyGenerate("Ed25519", 0)
  for id = probe + 1, next - 1 do check.eq(UVO_KeyInfo(id), -1, "key " .. id .. " was freed") end
  UVO_KeyFree(next)
end

-- Runs last ("z"): the deinit event frees every key.
function tests.z_deinit_frees_keys()
  check.eq(UVO_KeyInfo(rsa), 0, "held before")
  uvo.deinit()
  uvo.init()
  for _, key in ipairs({ rsa, p256, p384, ed, p256public }) do check.eq(UVO_KeyInfo(key), -1, "freed at deinit") end
  check.truthy(UVO_KeyGenerate("P-256", 0) > p256public, "ids go on")
end

check.run(tests, "key bad-input tests")
