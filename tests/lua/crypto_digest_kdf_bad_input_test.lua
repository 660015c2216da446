-- Bad and extreme arguments for the one-call digests, the comparisons, key
-- derivation, passwords, random bytes and UUIDs: each answers with its
-- documented result, leaks nothing, and under failing host operations gives
-- either the right answer or its failure, never a wrong answer.
local check = require "check"
local shell = require "shell"

local extremes = { 0, -1, 1, 2147483647, -2147483648, 65536 }
local texts = { "", "\0", "x", string.rep("é", 1000) }
local blobs = { nil, "", "\0", string.rep("\255", 100) }

for _, n in ipairs(extremes) do
  for _, t in ipairs(texts) do
    check.truthy(type(check.no_leak("token", UVO_RandomToken, n)) == "string", "token text")
    check.truthy(type(check.no_leak("uuid", UVO_UUID, n)) == "string", "uuid text")
    check.truthy(check.no_leak("password check", UVO_PasswordCheck, t, t) <= 1, "check result")
    for _, b in ipairs(blobs) do
      check.no_leak("digest", UVO_Digest, n, b, t, n, n)
      check.no_leak("hmac", UVO_HMAC, n, b, b, t, n, n)
      check.truthy(check.no_leak("digest to blob", UVO_DigestToBLOB, n, b, t, n, nil) ~= 0, "digest to BLOB")
      check.truthy(check.no_leak("hmac to blob", UVO_HMACToBLOB, n, b, b, t, n, nil) ~= 0, "HMAC to BLOB")
      check.truthy(check.no_leak("equal", UVO_ConstantTimeEqualBLOB, b, t) >= 0, "equal BLOBs")
      check.no_leak("pbkdf2", UVO_DeriveKeyPBKDF2, n, b, b, math.min(n, 3), n, nil)
      check.no_leak("hkdf", UVO_DeriveKeyHKDF, n, n, b, b, b, n, nil)
      check.no_leak("scrypt", UVO_DeriveKeyScrypt, b, b, n, n, n, n, nil)
    end
    check.no_leak("close text", UVO_DigestCloseText, n, n)
    check.no_leak("close blob", UVO_DigestCloseBLOB, n, nil)
    check.no_leak("hash", UVO_PasswordHash, t, t, n)
  end
end

-- A huge BLOB and a huge text through the one-call commands, against hashlib.
local big = string.rep("0123456789abcdef", 4 << 20)  -- 64 MB
check.eq(UVO_Digest(256, big, "", 1, 0), (shell("/usr/bin/python3 -c \"import hashlib; "
  .. "print(hashlib.sha256(b'0123456789abcdef' * (4 << 20)).hexdigest())\""):gsub("%s", "")), "SHA-256 of 64 MB")
check.eq(UVO_HMAC(512, "k", "", big:sub(1, 8 << 20), 1, 0), (shell("/usr/bin/python3 -c \"import hmac; "
  .. "print(hmac.digest(b'k', b'0123456789abcdef' * (1 << 19), 'sha512').hex())\""):gsub("%s", "")), "HMAC of an 8 MB text")
check.eq(UVO_ConstantTimeEqualBLOB(big, big:sub(1, -2) .. "g"), 0, "64 MB differing in the last byte")
big = nil
collectgarbage()

-- Host failures. Each group names the host operations it uses and gives
-- the calls as (what, actual, right answer, failure answer): under a failure
-- the actual answer must be one of the two.
local good = UVO_PasswordHash("pw", "pbkdf2-sha256", 5)
local function groups()
  return {
    { "digests", { "LockHandle", "ConvertCharset", "SetUnistring", "NewHandle", "SetHandleSize" }, function()
        local r, b = UVO_DigestToBLOB(256, "abc", "", 1, nil)
        local id = UVO_DigestOpen(1)
        UVO_DigestAddText(id, "abc", 1)
        local rc, bc = UVO_DigestCloseBLOB(id, nil)
        return {
          { "digest", UVO_Digest(256, "", "abc", 1, 0), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "" },
          { "hmac", UVO_HMAC(1, "key", "ab", "c", 1, 1), "T9CyFSdu8S8rPkyOysKBFJi2Vvw=", "" },
          { "digest to blob", r < 0 and r or #b, 32, -108 },
          { "close blob", rc < 0 and rc or #bc, 20, -108 },
          { "equal", UVO_ConstantTimeEqualBLOB("abc", "abc"), 1, -108 },
        }
      end },
    { "derivation", { "LockHandle", "NewHandle", "SetHandleSize" }, function()
        local r1, k1 = UVO_DeriveKeyPBKDF2(256, "pw", "salt", 2, 16, nil)
        local r2, k2 = UVO_DeriveKeyHKDF(256, 0, "k", "s", "i", 16, nil)
        local r3, k3 = UVO_DeriveKeyScrypt("pw", "s", 16, 1, 1, 16, nil)
        local r4, k4 = UVO_RandomBytes(8, nil)
        return {
          { "pbkdf2", r1 < 0 and r1 or #k1, 16, -108 }, { "hkdf", r2 < 0 and r2 or #k2, 16, -108 },
          { "scrypt", r3 < 0 and r3 or #k3, 16, -108 }, { "random", r4 < 0 and r4 or #k4, 8, -108 },
        }
      end },
    { "passwords", { "ConvertCharset", "SetUnistring" }, function()
        local h = UVO_PasswordHash("pw", "pbkdf2-sha256", 5)
        return {
          { "check", UVO_PasswordCheck("pw", good), 1, -108 },
          { "hash", h:match("^%$pbkdf2%-sha256%$5%$[%w./]+%$[%w./]+$") and "made" or h, "made", "" },
          { "token", #UVO_RandomToken(3), 4, 0 },
          { "uuid", #UVO_UUID(7), 36, 0 },
        }
      end },
  }
end
for i, group in ipairs(groups()) do
  local name, ops = group[1], group[2]
  for _, op in ipairs(ops) do
    for nth = 1, 3 do
      uvo.fail(op, nth)
      local answers = check.no_leak(op .. " " .. name, groups()[i][3])
      local fired = uvo.fired(op)
      uvo.clear_failures()
      for _, a in ipairs(answers) do
        check.truthy(a[2] == a[3] or a[2] == a[4],
          string.format("%s %d in %s: %s gave %s", op, nth, name, a[1], tostring(a[2])))
      end
      if nth == 1 then check.truthy(fired > 0, op .. " never failed in " .. name) end
    end
  end
end
print("digest and key derivation bad input: ok")
