-- Keys, signatures, AEAD and RSA-OAEP against Python's cryptography and
-- PyJWT's JWK code, in both directions: what UVO makes the peer accepts,
-- and what the peer makes UVO accepts.
local check = require "check"
local files = require "files"
local peer = require "keys_peer"

local KINDS = { "RSA", "P-256", "P-384", "P-521", "Ed25519" }
local SIGNATURES = {
  { "RS256", "RSA" }, { "RS384", "RSA" }, { "RS512", "RSA" },
  { "PS256", "RSA" }, { "PS384", "RSA" }, { "PS512", "RSA" },
  { "ES256", "P-256" }, { "ES384", "P-384" }, { "ES512", "P-521" },
  { "ECDSA-SHA256", "P-256" }, { "ECDSA-SHA384", "P-384" }, { "ECDSA-SHA512", "P-521" },
  { "ECDSA-SHA256", "P-384" }, { "EdDSA", "Ed25519" },
}
local BITS = { RSA = 2048, ["P-256"] = 256, ["P-384"] = 384, ["P-521"] = 521, Ed25519 = 256 }

local function export(key, form)
  local r, bytes = UVO_KeyExport(key, form, nil, "")
  check.eq(r, 0, "export form " .. form)
  return bytes
end

local function info(key)
  local r, kind, bits, private = UVO_KeyInfo(key)
  check.eq(r, 0, "info of " .. key)
  return kind, bits, private
end

-- UVO's own keys, one of each kind, and their public and private forms.
local mine = {}
for _, kind in ipairs(KINDS) do
  local key = UVO_KeyGenerate(kind, 0)
  check.truthy(key > 0, "generate " .. kind)
  local k, bits, private = info(key)
  check.eq(k, kind, "generated type")
  check.eq(bits, BITS[kind], kind .. " bits")
  check.eq(private, 1, "generated key is private")
  mine[kind] = { key = key, pem = export(key, 1), public = export(key, 2), jwk = export(key, 5), publicJwk = export(key, 6) }
end

-- The peer's keys in every form it writes; each loads as the same key.
local made = {}
do
  local requests = {}
  for i, kind in ipairs(KINDS) do requests[i] = { "make", kind, "pass word" } end
  local answers = peer.run(requests)
  local forms = { "pkcs8", "traditional", "encrypted", "encrypted traditional", "spki", "der", "certificate", "jwk", "public jwk" }
  local private = { 1, 1, 1, 1, 0, 1, 0, 1, 0 }
  for i, kind in ipairs(KINDS) do
    local keys = {}
    for j, form in ipairs(forms) do
      local bytes = answers[i][j]
      if bytes ~= "" then
        local password = form:find("encrypted") and "pass word" or ""
        local key = UVO_KeyLoad(bytes, password)
        check.truthy(key > 0, kind .. " " .. form .. " loads (" .. key .. ")")
        local k, bits, p = info(key)
        check.eq(k, kind, kind .. " " .. form .. " type")
        check.eq(bits, BITS[kind], kind .. " " .. form .. " bits")
        check.eq(p, private[j], kind .. " " .. form .. " private part")
        -- Every form gives the one public key.
        check.eq(export(key, 2), answers[i][5], kind .. " " .. form .. " public key")
        if form:find("encrypted") then
          check.eq(UVO_KeyLoad(bytes, "pass wore"), -4, kind .. " " .. form .. " wrong password")
          check.eq(UVO_KeyLoad(bytes, ""), -4, kind .. " " .. form .. " no password")
        end
        keys[form] = key
      end
    end
    -- The same from a file.
    files.write("peer_key.pem", answers[i][3])
    local fromFile = UVO_KeyLoadFile("peer_key.pem", "pass word")
    check.eq(export(fromFile, 2), answers[i][5], kind .. " from a file")
    UVO_KeyFree(fromFile)
    made[kind] = { keys = keys, pem = answers[i][1], public = answers[i][5] }
  end
end

local tests = {}

function tests.signatures_both_ways()
  local requests, expected, theirs = {}, {}, {}
  for i, case in ipairs(SIGNATURES) do
    local alg, kind = case[1], case[2]
    local data = files.random_bytes(i * 37, i)
    local r, signature = UVO_SignBLOB(mine[kind].key, alg, data, nil)
    check.eq(r, 0, alg .. " " .. kind .. " signs")
    requests[#requests + 1] = { "verify", alg, mine[kind].public, data, signature }
    expected[#requests] = "ok"
    local tampered = string.char(signature:byte(1) ~ 1) .. signature:sub(2)
    requests[#requests + 1] = { "verify", alg, mine[kind].public, data, tampered }
    expected[#requests] = "bad"
    requests[#requests + 1] = { "sign", alg, made[kind].pem, data }
    theirs[#requests] = { alg, kind, data }
  end
  local answers = peer.run(requests)
  for n, answer in ipairs(answers) do
    if expected[n] then
      check.eq(answer, expected[n], "peer verifies " .. requests[n][2] .. " (" .. n .. ")")
    else
      local alg, kind, data = table.unpack(theirs[n])
      local signature = answer[1]
      -- The peer's public key from its SPKI, its certificate and its JWK.
      for _, form in ipairs({ "spki", "certificate", "public jwk", "pkcs8" }) do
        check.eq(UVO_VerifyBLOB(made[kind].keys[form], alg, data, signature), 0, alg .. " from the peer, " .. form)
      end
      check.eq(UVO_VerifyBLOB(made[kind].keys.spki, alg, data .. "x", signature), -6, alg .. " other data")
      check.eq(UVO_VerifyBLOB(mine[kind].key, alg, data, signature), -6, alg .. " another key")
    end
  end
end

function tests.jwk_both_ways()
  local requests = {}
  for i, case in ipairs(SIGNATURES) do
    local alg, kind = case[1], case[2]
    requests[i] = { "jwk_sign", alg, mine[kind].jwk, mine[kind].publicJwk, "jwk data " .. i }
  end
  local answers = peer.run(requests)
  for i, case in ipairs(SIGNATURES) do
    local alg, kind = case[1], case[2]
    check.eq(UVO_VerifyBLOB(mine[kind].key, alg, "jwk data " .. i, answers[i][1]), 0, alg .. " signed with UVO's JWK")
  end
  -- The peer's JWKs loaded into UVO sign what the peer's PEM key verifies.
  for _, kind in ipairs(KINDS) do
    local r, signature = UVO_SignBLOB(made[kind].keys.jwk, kind == "Ed25519" and "EdDSA" or (kind == "RSA" and "PS256" or "ECDSA-SHA512"), "from a JWK", nil)
    check.eq(r, 0, kind .. " JWK signs")
    check.eq(UVO_VerifyBLOB(made[kind].keys.spki, kind == "Ed25519" and "EdDSA" or (kind == "RSA" and "PS256" or "ECDSA-SHA512"), "from a JWK", signature), 0,
      kind .. " JWK's signature")
    -- Written back as a JWK, the peer's key reads the same.
    local again = UVO_KeyLoad(export(made[kind].keys.jwk, 5), "")
    check.eq(export(again, 2), made[kind].public, kind .. " JWK written and read")
    UVO_KeyFree(again)
  end
end

local AEADS = { { "AES-128-GCM", 16 }, { "AES-256-GCM", 32 }, { "ChaCha20-Poly1305", 32 } }

function tests.aead_both_ways()
  local requests, cases = {}, {}
  for i, a in ipairs(AEADS) do
    for j, size in ipairs({ 0, 1, 15, 16, 1000, 70000 }) do
      local seed = i * 100 + j
      local key, nonce = files.random_bytes(a[2], seed), files.random_bytes(12, seed + 1)
      local aad = (j % 2 == 0) and files.random_bytes(j * 7, seed + 2) or ""
      local plaintext = files.random_bytes(size, seed + 3)
      local r, ciphertext, tag = UVO_AEADEncryptBLOB(a[1], key, nonce, aad, plaintext, nil)
      check.eq(r, 0, a[1] .. " seals " .. size)
      check.eq(#(ciphertext or ""), size, a[1] .. " ciphertext length")
      check.eq(#tag, 16, a[1] .. " tag length")
      requests[#requests + 1] = { "open", a[1], key, nonce, aad, ciphertext, tag }
      cases[#requests] = { plaintext = plaintext }
      local bad = string.char(tag:byte(1) ~ 0x80) .. tag:sub(2)
      requests[#requests + 1] = { "open", a[1], key, nonce, aad, ciphertext, bad }
      cases[#requests] = { bad = true }
      requests[#requests + 1] = { "seal", a[1], key, nonce, aad, plaintext }
      cases[#requests] = { a = a[1], key = key, nonce = nonce, aad = aad, plaintext = plaintext }
    end
  end
  local answers = peer.run(requests)
  for n, answer in ipairs(answers) do
    local c = cases[n]
    if c.bad then
      check.eq(answer, "bad", "peer refuses a bad tag")
    elseif c.a == nil then
      check.eq(answer[1], c.plaintext, "peer opens UVO's ciphertext " .. n)
    else
      local ciphertext, tag = answer[1], answer[2]
      local r, opened = UVO_AEADDecryptBLOB(c.a, c.key, c.nonce, c.aad, ciphertext, tag)
      check.eq(r, 0, c.a .. " opens the peer's ciphertext")
      check.eq(opened or "", c.plaintext, c.a .. " plaintext")
      if #ciphertext > 0 then
        local r2, left = UVO_AEADDecryptBLOB(c.a, c.key, c.nonce, c.aad .. "!", ciphertext, tag)
        check.eq(r2, -6, c.a .. " other additional data")
        check.eq(left, ciphertext, c.a .. " keeps the ciphertext after a bad tag")
      end
    end
  end
end

function tests.rsa_oaep_both_ways()
  local requests, names = {}, { ["RSA-OAEP"] = "1", ["RSA-OAEP-256"] = "256", ["RSA-OAEP-512"] = "512" }
  local order = { "RSA-OAEP", "RSA-OAEP-256", "RSA-OAEP-512" }
  for i, name in ipairs(order) do
    local secret = files.random_bytes(i * 20, i)
    local r, ciphertext = UVO_KeyEncryptBLOB(mine.RSA.key, name, secret)
    check.eq(r, 0, name .. " encrypts")
    check.eq(#ciphertext, 256, name .. " ciphertext length")
    requests[#requests + 1] = { "oaep_decrypt", names[name], mine.RSA.pem, ciphertext }
    requests[#requests + 1] = { "oaep_encrypt", names[name], made.RSA.public, secret }
  end
  local answers = peer.run(requests)
  for i, name in ipairs(order) do
    local secret = files.random_bytes(i * 20, i)
    check.eq(answers[2 * i - 1][1], secret, name .. ": the peer decrypts UVO's")
    local r, opened = UVO_KeyDecryptBLOB(made.RSA.keys.pkcs8, name, answers[2 * i][1])
    check.eq(r, 0, name .. " decrypts the peer's")
    check.eq(opened, secret, name .. " secret")
    check.eq(UVO_KeyDecryptBLOB(made.RSA.keys.spki, name, answers[2 * i][1]), -3, name .. " needs the private key")
  end
end

check.run(tests, "key peer tests")
for _, kind in ipairs(KINDS) do
  check.eq(UVO_KeyFree(mine[kind].key), 0, "free")
  for _, key in pairs(made[kind].keys) do check.eq(UVO_KeyFree(key), 0, "free") end
end
