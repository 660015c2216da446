-- Keys, signatures and RSA-OAEP against the openssl tool (genpkey, pkey,
-- req, dgst -sign/-verify, pkeyutl), both ways; and the published test
-- vectors: RFC 8032 Ed25519, the GCM test cases of McGrew and Viega (NIST's
-- GCM validation), RFC 8439 ChaCha20-Poly1305.
local check = require "check"
local files = require "files"
local shell = require "shell"
local peer = require "keys_peer"

local unhex = peer.unhex
local function hex(bytes) return bytes and bytes ~= "" and peer.hex(bytes) or "" end

-- Runs an openssl command and fails unless it succeeds.
local function openssl(args)
  local out = shell("openssl " .. args .. " 2>&1; echo \"exit $?\"")
  check.truthy(out:match("exit 0\n$"), "openssl " .. args .. ":\n" .. out)
  return out
end

local tests = {}

function tests.openssl_keys_in_every_form()
  local kinds = {
    { "RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa -traditional" },
    { "P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ec" },
    { "P-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ec" },
    { "Ed25519", "-algorithm ED25519", nil },
  }
  for _, k in ipairs(kinds) do
    local kind, options, legacy = k[1], k[2], k[3]
    openssl("genpkey " .. options .. " -out key.pem")
    openssl("pkey -in key.pem -pubout -out public.pem")
    openssl("pkey -in key.pem -outform DER -out key.der")
    openssl("pkey -in key.pem -pubout -outform DER -out public.der")
    openssl("pkcs8 -topk8 -in key.pem -v2 aes-128-cbc -passout pass:s3cret -out encrypted.pem")
    openssl("pkcs8 -topk8 -in key.pem -v2 aes-256-cbc -passout pass:s3cret -outform DER -out encrypted.der")
    openssl("req -x509 -new -key key.pem -subj /CN=uvo -days 1 -out certificate.pem")
    openssl("x509 -in certificate.pem -outform DER -out certificate.der")
    local forms = { { "key.pem", 1 }, { "public.pem", 0 }, { "key.der", 1 }, { "public.der", 0 },
      { "encrypted.pem", 1, "s3cret" }, { "encrypted.der", 1, "s3cret" }, { "certificate.pem", 0 }, { "certificate.der", 0 } }
    if legacy then
      openssl(legacy .. " -in key.pem -out traditional.pem")
      openssl(legacy .. " -in key.pem -aes256 -passout pass:s3cret -out traditional_encrypted.pem")
      check.truthy(files.read("traditional_encrypted.pem"):find("Proc-Type: 4,ENCRYPTED", 1, true), "traditional encryption")
      forms[#forms + 1] = { "traditional.pem", 1 }
      forms[#forms + 1] = { "traditional_encrypted.pem", 1, "s3cret" }
      if kind == "RSA" then
        openssl("rsa -in key.pem -RSAPublicKey_out -out pkcs1_public.pem")
        forms[#forms + 1] = { "pkcs1_public.pem", 0 }
      end
    end
    -- A certificate and its key in one file, either way round, give the private key.
    files.write("bundle.pem", files.read("certificate.pem") .. files.read("key.pem"))
    files.write("bundle_reversed.pem", files.read("key.pem") .. files.read("certificate.pem"))
    forms[#forms + 1] = { "bundle.pem", 1 }
    forms[#forms + 1] = { "bundle_reversed.pem", 1 }
    local public = files.read("public.pem")
    for _, f in ipairs(forms) do
      local key = UVO_KeyLoadFile(f[1], f[3] or "")
      check.truthy(key > 0, kind .. " " .. f[1] .. " (" .. key .. ")")
      local _, type, _, private = UVO_KeyInfo(key)
      check.eq(type, kind, kind .. " " .. f[1])
      check.eq(private, f[2], kind .. " " .. f[1] .. " private part")
      local _, pem = UVO_KeyExport(key, 2, nil, "")
      check.eq(pem, public, kind .. " " .. f[1] .. " public key")
      if f[3] then check.eq(UVO_KeyLoadFile(f[1], "S3cret"), -4, kind .. " " .. f[1] .. " wrong password") end
      UVO_KeyFree(key)
      -- The same bytes from a BLOB.
      local again = UVO_KeyLoad(files.read(f[1]), f[3] or "")
      check.truthy(again > 0, kind .. " " .. f[1] .. " from a BLOB")
      UVO_KeyFree(again)
    end
    -- What UVO writes, openssl reads: private PEM (plain and encrypted), DER.
    local key = UVO_KeyLoadFile("key.pem", "")
    local _, pem = UVO_KeyExport(key, 1, nil, "")
    files.write("uvo.pem", pem)
    local _, locked = UVO_KeyExport(key, 1, nil, "pass phrase")
    files.write("uvo_locked.pem", locked)
    local _, der = UVO_KeyExport(key, 3, nil, "")
    files.write("uvo.der", der)
    local _, publicDer = UVO_KeyExport(key, 4, nil, "")
    check.eq(publicDer, files.read("public.der"), kind .. " public DER")
    for _, read in ipairs({ "pkey -in uvo.pem", "pkey -in uvo_locked.pem -passin 'pass:pass phrase'",
      "pkey -inform DER -in uvo.der" }) do
      check.eq(openssl(read .. " -pubout"):gsub("exit 0\n$", ""), public, kind .. ": openssl " .. read)
    end
    check.truthy(locked:find("BEGIN ENCRYPTED PRIVATE KEY", 1, true), "encrypted PKCS#8")
    check.truthy(not shell("openssl pkey -in uvo_locked.pem -passin pass:wrong 2>&1; echo $?"):match("\n0\n$"),
      "the wrong password does not open UVO's key")
    UVO_KeyFree(key)
  end
end

function tests.openssl_signatures_both_ways()
  local cases = {
    { "RS256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256" },
    { "RS512", nil, "-sha512" },
    { "PS256", nil, "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest" },
    { "PS384", nil, "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest" },
    { "ECDSA-SHA256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256" },
    { "ECDSA-SHA384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "-sha384" },
    { "EdDSA", "-algorithm ED25519", nil },
  }
  files.write("data.bin", files.random_bytes(5000, 8))
  local data = files.read("data.bin")
  for _, c in ipairs(cases) do
    local alg, generate, digest = c[1], c[2], c[3]
    if generate then
      openssl("genpkey " .. generate .. " -out sign.pem")
      openssl("pkey -in sign.pem -pubout -out sign_public.pem")
    end
    local key = UVO_KeyLoadFile("sign.pem", "")
    local public = UVO_KeyLoadFile("sign_public.pem", "")
    local r, signature = UVO_SignBLOB(key, alg, data, nil)
    check.eq(r, 0, alg .. " signs")
    files.write("uvo.sig", signature)
    if digest then
      openssl("dgst " .. digest .. " -verify sign_public.pem -signature uvo.sig data.bin")
      openssl("dgst " .. digest .. " -sign sign.pem -out openssl.sig data.bin")
    else
      openssl("pkeyutl -verify -pubin -inkey sign_public.pem -rawin -in data.bin -sigfile uvo.sig")
      openssl("pkeyutl -sign -inkey sign.pem -rawin -in data.bin -out openssl.sig")
    end
    local theirs = files.read("openssl.sig")
    check.eq(UVO_VerifyBLOB(public, alg, data, theirs), 0, alg .. " verifies openssl's")
    check.eq(UVO_VerifyBLOB(public, alg, data:sub(2), theirs), -6, alg .. " other data")
    check.eq(UVO_VerifyBLOB(public, alg, data, theirs:sub(1, -2)), -6, alg .. " cut signature")
    UVO_KeyFree(key)
    UVO_KeyFree(public)
  end
end

function tests.openssl_rsa_oaep_both_ways()
  openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out oaep.pem")
  openssl("pkey -in oaep.pem -pubout -out oaep_public.pem")
  local key = UVO_KeyLoadFile("oaep.pem", "")
  local secret = files.random_bytes(32, 3)
  files.write("secret.bin", secret)
  for _, c in ipairs({ { "RSA-OAEP", "sha1" }, { "RSA-OAEP-256", "sha256" }, { "RSA-OAEP-384", "sha384" } }) do
    local opts = "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" .. c[2] .. " -pkeyopt rsa_mgf1_md:" .. c[2]
    local r, ciphertext = UVO_KeyEncryptBLOB(key, c[1], secret)
    check.eq(r, 0, c[1] .. " encrypts")
    files.write("uvo.enc", ciphertext)
    openssl("pkeyutl -decrypt -inkey oaep.pem " .. opts .. " -in uvo.enc -out opened.bin")
    check.eq(files.read("opened.bin"), secret, c[1] .. ": openssl decrypts UVO's")
    openssl("pkeyutl -encrypt -pubin -inkey oaep_public.pem " .. opts .. " -in secret.bin -out openssl.enc")
    local r2, opened = UVO_KeyDecryptBLOB(key, c[1], files.read("openssl.enc"))
    check.eq(r2, 0, c[1] .. " decrypts openssl's")
    check.eq(opened, secret, c[1] .. " secret")
  end
  -- The most OAEP-256 takes for a 3072-bit key: 384 - 2 * 32 - 2 bytes.
  check.eq(UVO_KeyEncryptBLOB(key, "RSA-OAEP-256", string.rep("x", 318)), 0, "longest message")
  check.eq(UVO_KeyEncryptBLOB(key, "RSA-OAEP-256", string.rep("x", 319)), -5, "one byte too long")
  UVO_KeyFree(key)
end

function tests.rfc8032_ed25519_vectors()
  local vectors = {
    { "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b" },
    { "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00" },
    { "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a" },
  }
  for i, v in ipairs(vectors) do
    local _, d = UVO_EncodeBase64BLOB(unhex(v[1]), 4)
    local _, x = UVO_EncodeBase64BLOB(unhex(v[2]), 4)
    local key = UVO_KeyLoad('{"kty":"OKP","crv":"Ed25519","d":"' .. d .. '","x":"' .. x .. '"}', "")
    check.truthy(key > 0, "vector " .. i .. " key")
    local public = UVO_KeyLoad('{"kty":"OKP","crv":"Ed25519","x":"' .. x .. '"}', "")
    local r, signature = UVO_SignBLOB(key, "EdDSA", unhex(v[3]), nil)
    check.eq(r, 0, "vector " .. i .. " signs")
    check.eq(hex(signature), v[4], "RFC 8032 test " .. i .. " signature")
    check.eq(UVO_VerifyBLOB(public, "Ed25519", unhex(v[3]), unhex(v[4])), 0, "RFC 8032 test " .. i .. " verifies")
    -- A private key whose x is another key's is no key.
    local _, other = UVO_EncodeBase64BLOB(unhex(vectors[i % 3 + 1][2]), 4)
    check.eq(UVO_KeyLoad('{"kty":"OKP","crv":"Ed25519","d":"' .. d .. '","x":"' .. other .. '"}', ""), -7, "mismatched x")
    UVO_KeyFree(key)
    UVO_KeyFree(public)
  end
end

function tests.aead_vectors()
  local P = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"
  local A = "feedfacedeadbeeffeedfacedeadbeefabaddad2"
  local K = "feffe9928665731c6d6a8f9467308308"
  local vectors = {
    -- name, key, nonce, aad, plaintext, ciphertext, tag
    { "GCM 1", "AES-128-GCM", string.rep("00", 16), string.rep("00", 12), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a" },
    { "GCM 2", "AES-128-GCM", string.rep("00", 16), string.rep("00", 12), "", string.rep("00", 16),
      "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf" },
    { "GCM 4", "AES-128-GCM", K, "cafebabefacedbaddecaf888", A, P,
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
      "5bc94fbc3221a5db94fae95ae7121a47" },
    { "GCM 6 (60-byte nonce)", "AES-128-GCM", K,
      "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
      A, P,
      "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5",
      "619cc5aefffe0bfa462af43c1699d050" },
    { "GCM 13", "AES-256-GCM", string.rep("00", 32), string.rep("00", 12), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b" },
    { "GCM 14", "AES-256-GCM", string.rep("00", 32), string.rep("00", 12), "", string.rep("00", 16),
      "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919" },
    { "GCM 16", "AES-256-GCM", K .. K, "cafebabefacedbaddecaf888", A, P,
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
      "76fc6ece0f4e1768cddf8853bb2d551b" },
    { "RFC 8439 2.8.2", "ChaCha20-Poly1305", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
      "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
      peer.hex("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
      "1ae10b594f09e26a7e902ecbd0600691" },
  }
  for _, v in ipairs(vectors) do
    local name, alg, key, nonce, aad = v[1], v[2], unhex(v[3]), unhex(v[4]), unhex(v[5])
    local r, ciphertext, tag = UVO_AEADEncryptBLOB(alg, key, nonce, aad, unhex(v[6]), nil)
    check.eq(r, 0, name .. " seals")
    check.eq(hex(ciphertext), v[7], name .. " ciphertext")
    check.eq(hex(tag), v[8], name .. " tag")
    local r2, plaintext = UVO_AEADDecryptBLOB(alg, key, nonce, aad, unhex(v[7]), unhex(v[8]))
    check.eq(r2, 0, name .. " opens")
    check.eq(hex(plaintext), v[6], name .. " plaintext")
  end
end

check.run(tests, "key tests against openssl and test vectors")
