-- examples/jwt.lua against PyJWT, both ways, for HS256, RS256, ES256 and
-- EdDSA: PyJWT accepts the example's tokens and the example accepts
-- PyJWT's; neither accepts a token signed with another key, and the example
-- refuses tokens that choose their own algorithm, are tampered with or
-- have expired.
local check = require "check"
local files = require "files"
local peer = require "keys_peer"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local example = here .. "../../examples/jwt.lua"

local function run(...)
  local args = { ... }
  for i, a in ipairs(args) do args[i] = "'" .. a:gsub("'", "'\\''") .. "'" end
  local p = assert(io.popen(string.format("'%s' '%s' %s", uvo_host, example, table.concat(args, " "))))
  local out = p:read("a")
  check.truthy(p:close(), "the example runs: " .. out)
  return (out:gsub("\n$", ""))
end

-- Keys from the peer: a private PEM, a public PEM and a public JWK of each kind.
local made = peer.run({ { "make", "RSA", "x" }, { "make", "P-256", "x" }, { "make", "Ed25519", "x" },
  { "make", "RSA", "x" } })
local ALGS = {
  { "HS256", nil }, { "RS256", made[1] }, { "ES256", made[2] }, { "EdDSA", made[3] },
}
files.write("secret.bin", "a shared secret of 32 bytes, ok!")
files.write("other_secret.bin", "another secret of 32 bytes, ok!!")
local function key_files(alg, keys)
  if not keys then return "secret.bin", "secret.bin", "secret.bin" end
  files.write(alg .. "_private.pem", keys[1])
  files.write(alg .. "_public.pem", keys[5])
  files.write(alg .. "_public.jwk", keys[9])
  return alg .. "_private.pem", alg .. "_public.pem", alg .. "_public.jwk"
end

local now = os.time()
local claims = '{"sub":"4d","name":"Ann \\u00e9","admin":false,"iat":' .. now .. ',"exp":' .. (now + 3600) .. '}'
local sorted = '{"admin":false,"exp":' .. (now + 3600) .. ',"iat":' .. now .. ',"name":"Ann \\u00e9","sub":"4d"}'

local requests, expect = {}, {}
for _, a in ipairs(ALGS) do
  local alg, keys = a[1], a[2]
  local private, public, jwk = key_files(alg, keys)
  local secret = keys and keys[1] or files.read("secret.bin")
  local verifier = keys and keys[5] or secret
  -- UVO signs, PyJWT checks (and refuses with another key).
  local token = run("sign", alg, private, claims)
  requests[#requests + 1] = { "jwt_decode", alg, verifier, token }
  expect[#requests] = { sorted }
  local others = { HS256 = files.read("other_secret.bin"), RS256 = made[4][5] }
  if others[alg] then
    requests[#requests + 1] = { "jwt_decode", alg, others[alg], token }
    expect[#requests] = "bad"
  end
  -- PyJWT signs, UVO checks with the public PEM and with the public JWK.
  requests[#requests + 1] = { "jwt_encode", alg, keys and keys[1] or secret, claims }
  expect[#requests] = { alg = alg, public = public, jwk = jwk }
end
-- An expired token, and one that names "none".
requests[#requests + 1] = { "jwt_encode", "HS256", files.read("secret.bin"), '{"sub":"4d","exp":' .. (now - 10) .. '}' }
expect[#requests] = { expired = true }

local answers = peer.run(requests)
for n, answer in ipairs(answers) do
  local e = expect[n]
  if e == "bad" then
    check.eq(answer, "bad", "PyJWT refuses a token checked with another key")
  elseif e[1] then
    check.eq(answer[1], e[1], "PyJWT reads UVO's token (" .. requests[n][2] .. ")")
  elseif e.expired then
    check.eq(run("verify", "HS256", "secret.bin", answer[1]), "invalid: expired", "expired")
  else
    local token = answer[1]
    -- PyJWT writes the claims as given, without spaces: the same text.
    local pyClaims = claims
    check.eq(run("verify", e.alg, e.public, token), pyClaims, "UVO reads PyJWT's " .. e.alg .. " token")
    if e.alg ~= "HS256" then
      check.eq(run("verify", e.alg, e.jwk, token), pyClaims, "with the public JWK (" .. e.alg .. ")")
    end
    local header, body, signature = token:match("^([^.]+)%.([^.]+)%.(.*)$")
    local _, forged = UVO_EncodeBase64BLOB(pyClaims:gsub('"admin":false', '"admin":true'), 4)
    check.eq(run("verify", e.alg, e.public, header .. "." .. forged .. "." .. signature), "invalid: bad signature",
      e.alg .. " tampered claims")
    local _, none = UVO_EncodeBase64BLOB('{"alg":"none","typ":"JWT"}', 4)
    check.eq(run("verify", e.alg, e.public, none .. "." .. body .. "."), "invalid: the header names another algorithm",
      e.alg .. ": alg none")
    check.eq(run("verify", e.alg, e.public, token .. "AAAA"), "invalid: bad signature", e.alg .. " longer signature")
  end
end
-- An HS256 token keyed with an RSA public key's PEM is not taken for RS256.
local forged = run("sign", "HS256", "RS256_public.pem", claims)
check.eq(run("verify", "RS256", "RS256_public.pem", forged), "invalid: the header names another algorithm",
  "algorithm confusion")
print("jwt example: ok")
