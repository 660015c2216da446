-- Digests and HMACs in one call and from contexts, as bytes, hexadecimal,
-- Base64 and Base64url, against Python's hashlib, hmac and base64 and
-- openssl dgst; and the constant-time comparisons against
-- hmac.compare_digest.
local check = require "check"
local peer = require "kdf_peer"
local shell = require "shell"

local hashes = { [1] = "sha1", [5] = "md5", [9] = "sha1", [10] = "ripemd160", [224] = "sha224",
  [256] = "sha256", [384] = "sha384", [512] = "sha512" }
local keyed = { 1, 5, 9, 10, 224, 256, 384, 512 }

local function random_bytes(n, seed)
  math.randomseed(seed)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

-- Messages as (BLOB part, text part): the digest covers both, BLOB first.
local messages = {
  { "", "" }, { "", "abc" }, { "abc", "" }, { "a", "bc" }, { random_bytes(1000, 1), "" },
  { random_bytes(64, 2), "tail" }, { "", string.rep("0123456789", 10000) }, { "\0\0\0", "" },
}
local keys = { "", "key", random_bytes(64, 3), random_bytes(65, 4), random_bytes(200, 5) }

local tests = {}

function tests.one_call_digests_match_hashlib_in_every_form()
  local requests, expected = {}, {}
  for code, name in pairs(hashes) do
    for _, m in ipairs(messages) do
      requests[#requests + 1] = { "digest", name, peer.arg(m[1] .. m[2]) }
      expected[#expected + 1] = { code, m }
    end
  end
  local answers = peer.ask(requests)
  local forms = {}
  for i, e in ipairs(expected) do
    local code, m = e[1], e[2]
    local what = code .. " of " .. #m[1] .. "+" .. #m[2] .. " bytes"
    check.eq(UVO_Digest(code, m[1], m[2], 1, 0), answers[i], what .. " hex")
    local r, bytes = UVO_DigestToBLOB(code, m[1], m[2], 1, nil)
    check.eq(peer.hex(bytes), answers[i], what .. " bytes")
    check.eq(r, #bytes, what .. " length")
    forms[#forms + 1] = { "b64", answers[i] }
    forms[#forms + 1] = { "b64url", answers[i] }
  end
  local encoded = peer.ask(forms)
  for i, e in ipairs(expected) do
    local code, m = e[1], e[2]
    check.eq(UVO_Digest(code, m[1], m[2], 1, 1), encoded[2 * i - 1], code .. " Base64")
    check.eq(UVO_Digest(code, m[1], m[2], 1, 2), encoded[2 * i], code .. " Base64url")
  end
end

function tests.one_call_hmacs_match_python_hmac()
  local requests, expected = {}, {}
  for _, code in ipairs(keyed) do
    for _, key in ipairs(keys) do
      for _, m in ipairs({ messages[1], messages[4], messages[6], messages[7] }) do
        requests[#requests + 1] = { "hmac", hashes[code], peer.arg(key), peer.arg(m[1] .. m[2]) }
        expected[#expected + 1] = { code, key, m }
      end
    end
  end
  local answers = peer.ask(requests)
  for i, e in ipairs(expected) do
    local code, key, m = e[1], e[2], e[3]
    local what = "HMAC " .. code .. " key " .. #key .. " message " .. #m[1] .. "+" .. #m[2]
    check.eq(UVO_HMAC(code, key, m[1], m[2], 1, 0), answers[i], what)
    local r, bytes = UVO_HMACToBLOB(code, key, m[1], m[2], 1, nil)
    check.eq(peer.hex(bytes), answers[i], what .. " bytes")
    check.eq(r, #bytes, what .. " length")
  end
end

-- The context commands give what the one-call commands give, in each form;
-- the checksums and MD4 have no peer here but must agree with themselves.
function tests.contexts_finish_in_every_form_as_one_call_does()
  for _, code in ipairs({ 1, 4, 5, 9, 10, 100, 101, 224, 256, 384, 512 }) do
    for form = 0, 2 do
      local id = UVO_DigestOpen(code)
      UVO_DigestAddBLOB(id, "ab")
      UVO_DigestAddText(id, "cé", 1)
      check.eq(UVO_DigestCloseText(id, form), UVO_Digest(code, "ab", "cé", 1, form), code .. " form " .. form)
      check.eq(UVO_DigestCloseText(id, form), "", "closed context " .. code)
    end
    local id = UVO_DigestOpen(code)
    UVO_DigestAddText(id, "abc", 0)
    local r, bytes = UVO_DigestCloseBLOB(id, nil)
    local _, direct = UVO_DigestToBLOB(code, "abc", "", 0, nil)
    check.eq(bytes, direct, code .. " bytes")
    check.eq(r, #direct, code .. " length")
    check.eq((UVO_DigestCloseBLOB(id, nil)), -1, "closed context gives -1")
  end
  for _, code in ipairs(keyed) do
    local id = UVO_DigestOpenKeyed(code, "k")
    UVO_DigestAddText(id, "message", 1)
    local _, bytes = UVO_DigestCloseBLOB(id, nil)
    local _, direct = UVO_HMACToBLOB(code, "k", "", "message", 1, nil)
    check.eq(bytes, direct, "keyed " .. code)
  end
  check.eq(UVO_Digest(100, "", "abc", 1, 0), "352441c2", "CRC-32 of abc")
  check.eq(UVO_Digest(101, "", "", 1, 0), "00000001", "Adler-32 of nothing")
end

-- A form the command does not know gives the empty text and leaves the
-- context open, so that the digest is not lost.
function tests.unknown_forms_and_codes_are_refused()
  local id = UVO_DigestOpen(256)
  UVO_DigestAddText(id, "abc", 1)
  for _, form in ipairs({ 3, -1, 2147483647 }) do
    check.eq(UVO_DigestCloseText(id, form), "", "form " .. form)
    check.eq(UVO_Digest(256, "", "abc", 1, form), "", "one call, form " .. form)
    check.eq(UVO_HMAC(256, "k", "", "abc", 1, form), "", "HMAC, form " .. form)
  end
  check.eq(UVO_DigestClose(id, 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "still open")
  for _, code in ipairs({ 0, 2, 7, 102, -1 }) do
    check.eq(UVO_Digest(code, "", "abc", 1, 0), "", "digest code " .. code)
    check.eq((UVO_DigestToBLOB(code, "", "abc", 1, nil)), -1, "digest to BLOB code " .. code)
  end
  for _, code in ipairs({ 4, 100, 101, 0, 2 }) do
    check.eq(UVO_HMAC(code, "k", "", "abc", 1, 0), "", "HMAC code " .. code)
    local r, out = UVO_HMACToBLOB(code, "k", "", "abc", 1, nil)
    check.eq(r, -1, "HMAC to BLOB code " .. code)
    check.eq(out, nil, "no BLOB made after a refusal")
  end
end

-- What the issue's users do: the WebSocket handshake (RFC 6455 section
-- 1.3), a JWT HS256 signature (RFC 7515 appendix A.1) and an AWS SigV4
-- signing-key chain (AWS's documented example).
function tests.protocol_examples()
  check.eq(UVO_Digest(1, "", "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11", 1, 1),
    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Sec-WebSocket-Accept")
  local jwk = peer.unhex("0323354b2b0fa5bc837e0665777ba68f5ab328e6f054c928a90f84b2d2502ebf"
    .. "d3fb5a92d20647ef968ab4c377623d223d2e2172052e4f08c0cd9af567d080a3")
  local input = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQog"
    .. "Imh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
  check.eq(UVO_HMAC(256, jwk, "", input, 1, 2), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "JWS A.1")
  local _, k = UVO_HMACToBLOB(256, "AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "20120215", 1, nil)
  _, k = UVO_HMACToBLOB(256, k, "", "us-east-1", 1, nil)
  _, k = UVO_HMACToBLOB(256, k, "", "iam", 1, nil)
  _, k = UVO_HMACToBLOB(256, k, "", "aws4_request", 1, nil)
  check.eq(peer.hex(k), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d", "SigV4 signing key")
end

-- openssl dgst, a peer outside Python, on the same bytes in a file: plain
-- digests, HMACs under a hexadecimal key, and Base64 of the binary digest.
function tests.digests_and_hmacs_match_openssl_dgst()
  local data = random_bytes(10000, 8)
  local f = assert(io.open("dgst_input.bin", "wb"))
  f:write(data)
  f:close()
  local function dgst(options)
    return (shell("openssl dgst " .. options .. " -r dgst_input.bin 2>&1"):match("^(%S+)"))
  end
  local key = random_bytes(100, 9)
  for code, name in pairs({ [1] = "sha1", [5] = "md5", [256] = "sha256", [384] = "sha384", [512] = "sha512" }) do
    check.eq(UVO_Digest(code, data, "", 0, 0), dgst("-" .. name), "openssl dgst -" .. name)
    check.eq(UVO_HMAC(code, key, data, "", 0, 0), dgst("-" .. name .. " -mac HMAC -macopt hexkey:" .. peer.hex(key)),
      "openssl dgst -" .. name .. " HMAC")
  end
  check.eq(UVO_Digest(256, data, "", 0, 1),
    (shell("openssl dgst -sha256 -binary dgst_input.bin | openssl base64 -A"):gsub("%s", "")), "Base64 of the binary digest")
  os.remove("dgst_input.bin")
end

function tests.constant_time_comparison_agrees_with_compare_digest()
  local pairs_ = { { "", "" }, { "a", "" }, { "abc", "abc" }, { "abc", "abd" }, { "abc", "abcd" },
    { "\0a", "\0b" }, { "\0", "" }, { random_bytes(100, 6), random_bytes(100, 6) },
    { random_bytes(100, 6), random_bytes(100, 7) } }
  local requests = {}
  for _, p in ipairs(pairs_) do requests[#requests + 1] = { "compare", peer.arg(p[1]), peer.arg(p[2]) } end
  local answers = peer.ask(requests)
  for i, p in ipairs(pairs_) do
    local expected = answers[i] == "True" and 1 or 0
    check.eq(UVO_ConstantTimeEqualBLOB(p[1], p[2]), expected, "BLOBs " .. i)
    check.eq(UVO_ConstantTimeEqualBLOB(p[2], p[1]), expected, "BLOBs " .. i .. " swapped")
  end
  check.eq(UVO_ConstantTimeEqualBLOB(nil, ""), 1, "no BLOB equals an empty one")
  local texts = { { "", "", 1 }, { "é", "é", 1 }, { "é", "e", 0 }, { "é", "e\u{301}", 0 }, { "Token", "token", 0 },
    { "\u{1F600}", "\u{1F600}", 1 }, { "ab", "abc", 0 } }
  for _, t in ipairs(texts) do
    check.eq(UVO_ConstantTimeEqualText(t[1], t[2]), t[3], "texts " .. t[1] .. " / " .. t[2])
  end
end

check.run(tests, "digest form tests", function(name)
  check.eq(uvo.live_objects().misuse, 0, name .. ": no misuse")
end)
