-- JSON Web Tokens (RFC 7519) in the compact JWS form (RFC 7515), made and
-- checked with UVO's commands: HS256 with UVO_HMAC, and RS256, ES256 and
-- EdDSA with UVO_SignBLOB and UVO_VerifyBLOB on keys from UVO_KeyLoadFile.
--
--   uvo-host examples/jwt.lua                        make and check a token of each kind
--   uvo-host examples/jwt.lua sign ALG KEY CLAIMS    print a token for the claims (a JSON text)
--   uvo-host examples/jwt.lua verify ALG KEY TOKEN   print the claims, or "invalid: " and why
--
-- KEY is a file: for HS256 the secret's bytes, for the others a key in any
-- form UVO_KeyLoadFile reads (PEM, DER, a certificate, a JWK). Checking a
-- token takes the algorithm from the caller, never from the token, so that
-- a token cannot choose "none" or an HMAC keyed with a public key; then the
-- signature; then "exp" and "nbf" against the clock when the claims have
-- them. In 4D the claims come from JSON Stringify and go back with JSON Parse.

local function b64url(bytes)
  local _, text = UVO_EncodeBase64BLOB(bytes, 4)
  return text or ""
end

-- The bytes of base64url text, or nil when it is none.
local function unb64url(text)
  if text:find("[^%w%-_]") then return nil end
  local r, bytes = UVO_DecodeBase64BLOB(text, 4)
  if r ~= 0 then return nil end
  return bytes or ""
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local bytes = f:read("a")
  f:close()
  return bytes
end

-- The key a file holds, for the algorithm: the secret's bytes for HS256,
-- a key id for the others.
local function load_key(alg, path)
  if alg == "HS256" then return read_file(path) end
  local key = UVO_KeyLoadFile(path, "")
  assert(key > 0, "no key in " .. path .. " (" .. key .. ")")
  return key
end

local function sign(alg, key, claims)
  local input = b64url('{"alg":"' .. alg .. '","typ":"JWT"}') .. "." .. b64url(claims)
  if alg == "HS256" then return input .. "." .. UVO_HMAC(256, key, input, "", 0, 2) end
  local r, signature = UVO_SignBLOB(key, alg, input, nil)
  assert(r == 0, "signing failed (" .. r .. ")")
  return input .. "." .. b64url(signature)
end

-- The claims of a good token, or nil and why it is not.
local function verify(alg, key, token, now)
  local header64, claims64, signature64 = token:match("^([^.]+)%.([^.]+)%.([^.]*)$")
  if not header64 then return nil, "not a compact JWS" end
  local header, claims, signature = unb64url(header64), unb64url(claims64), unb64url(signature64)
  if not (header and claims and signature) then return nil, "not base64url" end
  if header:match('"alg"%s*:%s*"([^"]*)"') ~= alg then return nil, "the header names another algorithm" end
  local input = header64 .. "." .. claims64
  local good
  if alg == "HS256" then
    good = UVO_ConstantTimeEqualText(UVO_HMAC(256, key, input, "", 0, 2), signature64) == 1
  else
    good = UVO_VerifyBLOB(key, alg, input, signature) == 0
  end
  if not good then return nil, "bad signature" end
  local exp = tonumber(claims:match('"exp"%s*:%s*(%-?%d+)'))
  local nbf = tonumber(claims:match('"nbf"%s*:%s*(%-?%d+)'))
  if exp and now >= exp then return nil, "expired" end
  if nbf and now < nbf then return nil, "not yet valid" end
  return claims
end

local command = arg and arg[1]
if command == "sign" then
  print(sign(arg[2], load_key(arg[2], arg[3]), arg[4]))
elseif command == "verify" then
  local claims, why = verify(arg[2], load_key(arg[2], arg[3]), arg[4], os.time())
  print(claims or ("invalid: " .. why))
else
  -- A token of each kind with a key made here, checked, then tampered with.
  local claims = '{"sub":"4d-user","iat":' .. os.time() .. ',"exp":' .. (os.time() + 600) .. '}'
  local keys = { HS256 = "a secret of 32 bytes, at least..", RS256 = UVO_KeyGenerate("RSA", 2048),
    ES256 = UVO_KeyGenerate("P-256", 0), EdDSA = UVO_KeyGenerate("Ed25519", 0) }
  for _, alg in ipairs({ "HS256", "RS256", "ES256", "EdDSA" }) do
    local token = sign(alg, keys[alg], claims)
    local tampered = token:gsub("%.([^.]+)%.", "." .. b64url(claims:gsub("4d%-user", "admin")) .. ".")
    print(alg, #token, verify(alg, keys[alg], token, os.time()) == claims, select(2, verify(alg, keys[alg], tampered, os.time())))
  end
end
