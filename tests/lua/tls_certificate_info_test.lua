-- UVO_CertificateInfo and UVO_TLSPeerCertificate: the fields of RSA, ECDSA
-- and Ed25519 certificates with many alternative names (IDN names in their
-- ASCII form, IPv4 and IPv6 addresses) checked against openssl x509 and
-- Python's cryptography; the peer certificate of a TLS stream against the
-- same certificate read from its file; refusals.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local shell = require "shell"

local cert = require "certificates"
local source = os.getenv("UVO_SOURCE_DIR")

local TLS = 0x800

-- Name/value arrays as a table of lists.
local function collect(names, values)
  local t = {}
  for i = 1, #names do
    t[names[i]] = t[names[i]] or {}
    table.insert(t[names[i]], values[i])
  end
  return t
end

local function info_of_file(path)
  local n, names, values = UVO_CertificateInfo("", path, uvo.text_array {}, uvo.text_array {})
  check.truthy(n > 0, "fields of " .. path .. ": " .. n)
  check.eq(#names, n, "one name per field")
  check.eq(#values, n, "one value per field")
  return collect(names, values)
end

local SANS = "DNS:www.example.test,DNS:xn--bcher-kva.example,DNS:*.wild.example.test,IP:192.0.2.7," ..
  "IP:2001:db8::42,IP:127.0.0.1,DNS:xn--80ak6aa92e.com,DNS:a.example,DNS:b.example,DNS:c.example"

local tests = {}

function tests.fields_match_openssl_and_python_cryptography()
  check.no_leak("certificate fields", function()
    for _, kind in ipairs {
      { "rsa", "-newkey rsa:2048", "rsaEncryption", "2048" },
      { "ecdsa", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "id-ecPublicKey", "256" },
      { "ed25519", "-newkey ed25519", "ED25519", "256" },
    } do
      local name, keyspec = kind[1], kind[2]
      local pem = name .. ".pem"
      shell(string.format("openssl req -utf8 -x509 %s -nodes -keyout %s.key -out %s -days 30 " ..
        "-subj '/C=DE/O=Müller & Söhne/OU=Test, Unit/CN=%s.example.test' -addext 'subjectAltName=%s' 2>/dev/null",
        keyspec, name, pem, name, SANS))
      local got = info_of_file(pem)
      local function one(field) return got[field] and got[field][1] end
      -- openssl x509's own view of the same file.
      local fingerprint = shell("openssl x509 -noout -fingerprint -sha256 -in " .. pem):match("=(%S+)")
      check.eq(one("sha256"), fingerprint, name .. ": fingerprint")
      check.eq(one("serial"), shell("openssl x509 -noout -serial -in " .. pem):match("=(%x+)"), name .. ": serial")
      check.eq(one("subject"), shell("openssl x509 -noout -subject -nameopt RFC2253 -nameopt -esc_msb -in " .. pem)
        :match("^subject=(.-)%s*$"), name .. ": subject line")
      check.eq(one("issuer"), one("subject"), name .. ": self-signed")
      check.eq(one("subject.O"), "Müller & Söhne", name .. ": organisation in UTF-8")
      check.eq(one("subject.OU"), "Test, Unit", name .. ": a field with a comma")
      check.eq(one("subject.C"), "DE", name .. ": country")
      check.eq(one("verification"), "self-signed certificate", name .. ": not trusted")
      check.eq(one("keyType"), (name == "rsa" and "RSA" or name == "ecdsa" and "EC" or "ED25519"),
        name .. ": key type " .. one("keyType"))
      check.eq(one("keyBits"), kind[4], name .. ": key bits")
      check.truthy(one("notBefore"):match("^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ$"), name .. ": date form")
      check.eq(one("chain"), shell("openssl x509 -in " .. pem), name .. ": the certificate as PEM")
      -- Python's cryptography.
      local expected = {}
      for line in shell("/usr/bin/python3 " .. source .. "/tests/support/certificate_fields.py " .. pem)
          :gmatch("[^\n]+") do
        local field, value = line:match("^(.-)\t(.*)$")
        expected[field] = expected[field] or {}
        table.insert(expected[field], value)
      end
      for field, values in pairs(expected) do
        check.same(got[field], values, name .. ": " .. field)
      end
      check.eq(#got.dns, 7, name .. ": seven DNS names")
      check.same(got.ip, { "192.0.2.7", "2001:db8::42", "127.0.0.1" }, name .. ": addresses")
    end
  end)
end

function tests.a_blob_a_chain_and_refusals()
  check.no_leak("blob and refusals", function()
    local pem = io.open(cert("chained.pem")):read("a") .. io.open(cert("chained-chain.pem")):read("a")
    local n, names, values = UVO_CertificateInfo(pem, "", uvo.text_array {}, uvo.text_array {})
    check.truthy(n > 0, "a BLOB")
    local got = collect(names, values)
    check.eq(got.verification[1], "ok", "the test authority signed it through its intermediate")
    local _, blocks = got.chain[1]:gsub("BEGIN CERTIFICATE", "")
    check.truthy(blocks >= 2, "the chain holds the intermediate")
    check.eq((UVO_CertificateInfo("", cert("localhost.der"), uvo.text_array {}, uvo.text_array {})) > 0, true,
      "a DER file")
    check.eq((UVO_CertificateInfo("not a certificate", "", uvo.text_array {}, uvo.text_array {})), -3, "no certificate")
    check.eq((UVO_CertificateInfo("", "no-such-file.pem", uvo.text_array {}, uvo.text_array {})), 2, "no file")
    check.eq((UVO_CertificateInfo("", "", uvo.text_array {}, uvo.text_array {})), 2, "no path")
    check.eq((UVO_CertificateInfo(pem, "", uvo.longint_array {}, uvo.text_array {})), -1, "not a text array")
    check.eq((UVO_TLSPeerCertificate(999, uvo.text_array {}, uvo.text_array {})), -1, "invalid handle")
    local plain = UVO_StreamListen(0, 0, 0, 0, 0, 0, 0x7F000001)
    check.eq((UVO_TLSPeerCertificate(plain, uvo.text_array {}, uvo.text_array {})), -2, "plain stream")
    UVO_StreamRelease(plain, 0)
    local listening = UVO_StreamListen(0, 0, 0, 0, TLS, 0, 0x7F000001)
    check.eq((UVO_TLSPeerCertificate(listening, uvo.text_array {}, uvo.text_array {})), -3, "no handshake")
    UVO_StreamRelease(listening, 0)
  end)
end

function tests.the_peer_certificate_is_the_servers()
  check.no_leak("peer", function()
    local peer = assert(io.popen("/usr/bin/python3 " .. source .. "/tests/support/session_peer.py " ..
      cert("localhost.pem") .. " " .. cert("localhost.key") .. " 1"))
    local port = tonumber(peer:read("l"))
    local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    check.eq(UVO_StreamWaitState(s, 8, 10), 8, "connected")
    local n, names, values = UVO_TLSPeerCertificate(s, uvo.text_array {}, uvo.text_array {})
    check.truthy(n > 0, "peer fields")
    local got, file = collect(names, values), info_of_file(cert("localhost.pem"))
    for _, field in ipairs { "subject", "issuer", "sha256", "keySha256", "serial", "notAfterSeconds", "dns" } do
      check.same(got[field], file[field], "peer " .. field .. " as in the file")
    end
    check.eq(got.verification[1], "ok", "verified")
    check.eq(got.chain[1]:sub(1, #file.chain[1]), file.chain[1], "the chain starts with the certificate")
    local pinned = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    check.eq(UVO_TLSPinServerKey(pinned, got.keySha256[1]), 0, "keySha256 is a pin UVO_TLSPinServerKey takes")
    UVO_StreamRelease(pinned, -1)
    UVO_StreamSendText(s, "x\n", 0, 0)
    UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600)
    UVO_StreamRelease(s, 0)
    peer:close()
  end)
end

check.run(tests, "certificate information tests")
