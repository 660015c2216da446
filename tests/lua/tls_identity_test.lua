-- Client certificates from PKCS#12 (a BLOB or a file; modern AES and
-- legacy RC2 encodings from openssl pkcs12 -export, with and without a
-- password; a wrong password refused) and from PEM and DER BLOBs, presented
-- to a Python server that requires a client certificate from the test
-- authority.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local shell = require "shell"

local cert = require "certificates"

local TLS = 0x800

local function read(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

-- A Python server that requires a client certificate; prints the client's
-- CN or the error. Returns its pipe and port.
local function server()
  local p = assert(io.popen(string.format([[/usr/bin/python3 -c "
import socket, ssl
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain('%s', '%s')
c.verify_mode = ssl.CERT_REQUIRED; c.load_verify_locations('%s')
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1], flush=True)
l.settimeout(20)
try:
    s = c.wrap_socket(l.accept()[0], server_side=True)
    cn = dict(x[0] for x in s.getpeercert()['subject'])['commonName']
    s.recv(10); s.sendall(b'ok\n'); s.close(); print('client', cn)
except Exception as e:
    print('error', e)
"]], cert("localhost.pem"), cert("localhost.key"), cert("ca.pem"))))
  return p, tonumber(p:read("l"))
end

-- Connects with set(stream) applied first: the set's result, the state,
-- and what the server said.
local function present(set)
  local peer, port = server()
  local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  local r = set(s)
  local state = UVO_StreamWaitState(s, 8, 10)
  if state == 8 then
    UVO_StreamSendText(s, "hi\n", 0, 0)
    UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600)
  end
  UVO_StreamRelease(s, -1)
  local said = peer:read("a")
  peer:close()
  return r, state, said
end

local tests = {}

function tests.pkcs12_bundles_modern_legacy_and_without_password()
  UVO_TLSSetSessionCache(0)
  local base = "openssl pkcs12 -export -in " .. cert("localhost.pem") .. " -inkey " .. cert("localhost.key") ..
    " -certfile " .. cert("ca.pem")
  shell(base .. " -passout pass:sesame -out modern.p12")
  shell(base .. " -legacy -passout pass:sesame -out legacy.p12")
  shell(base .. " -passout pass: -out nopass.p12")
  check.truthy(shell("openssl pkcs12 -in legacy.p12 -info -noout -passin pass:sesame -legacy 2>&1"):find("RC2"),
    "the legacy bundle is RC2")
  check.truthy(shell("openssl pkcs12 -in modern.p12 -info -noout -passin pass:sesame 2>&1"):find("AES"),
    "the modern bundle is AES")
  check.no_leak("pkcs12", function()
    for _, case in ipairs {
      { "modern file", function(s) return UVO_TLSSetPKCS12(s, "", "modern.p12", "sesame") end },
      { "legacy file", function(s) return UVO_TLSSetPKCS12(s, "", "legacy.p12", "sesame") end },
      { "modern BLOB", function(s) return UVO_TLSSetPKCS12(s, read("modern.p12"), "", "sesame") end },
      { "legacy BLOB", function(s) return UVO_TLSSetPKCS12(s, read("legacy.p12"), "", "sesame") end },
      { "no password", function(s) return UVO_TLSSetPKCS12(s, read("nopass.p12"), "", "") end },
    } do
      local r, state, said = present(case[2])
      check.eq(r, 0, case[1] .. ": loaded")
      check.eq(state, 8, case[1] .. ": connected")
      check.eq(said, "client localhost\n", case[1] .. ": the server saw the certificate")
    end
    local r, _, said = present(function(s)
      local wrong = UVO_TLSSetPKCS12(s, "", "modern.p12", "wrong")
      local code, text = UVO_TLSErrorText(s, "")
      check.truthy(code ~= 0 and text:find("mac verify failure"), "the reason: " .. text)
      return wrong
    end)
    check.eq(r, -6, "a wrong password")
    check.truthy(said:find("^error"), "no certificate was presented: " .. said)
    check.eq(present(function(s) return UVO_TLSSetPKCS12(s, "", "legacy.p12", "") end), -6,
      "legacy: no password")
    check.eq(present(function(s) return UVO_TLSSetPKCS12(s, "not pkcs12", "", "x") end), -3, "not a bundle")
    check.eq(present(function(s) return UVO_TLSSetPKCS12(s, "", "no-such.p12", "x") end), 2, "no file")
    check.eq(UVO_TLSSetPKCS12(999, "", "modern.p12", "sesame"), -1, "invalid handle")
  end)
  UVO_TLSSetSessionCache(1)
end

function tests.certificate_and_key_from_blobs()
  UVO_TLSSetSessionCache(0)
  shell("openssl pkey -in " .. cert("localhost.key") .. " -aes256 -passout pass:sesame -out encrypted-key.pem")
  check.no_leak("blobs", function()
    local pem, key = read(cert("localhost.pem")), read(cert("localhost.key"))
    for _, case in ipairs {
      { "PEM", function(s) return UVO_TLSSetCertificateBLOB(s, pem, key, "", "") end },
      { "DER", function(s) return UVO_TLSSetCertificateBLOB(s, read(cert("localhost.der")),
        read(cert("localhost-key.der")), "", "") end },
      { "encrypted key", function(s) return UVO_TLSSetCertificateBLOB(s, pem, read("encrypted-key.pem"), "sesame",
        read(cert("ca.pem"))) end },
    } do
      local r, state, said = present(case[2])
      check.eq(r, 0, case[1] .. ": loaded")
      check.eq(state, 8, case[1] .. ": connected")
      check.eq(said, "client localhost\n", case[1] .. ": the server saw the certificate")
    end
    check.eq(present(function(s) return UVO_TLSSetCertificateBLOB(s, pem, read("encrypted-key.pem"), "wrong", "") end),
      -4, "a wrong key password")
    check.eq(present(function(s) return UVO_TLSSetCertificateBLOB(s, "", key, "", "") end), -3, "no certificate")
    check.eq(present(function(s) return UVO_TLSSetCertificateBLOB(s, pem, read(cert("alpha.key")), "", "") end), -4,
      "a key that does not match")
    check.eq(UVO_TLSSetCertificateBLOB(999, pem, key, "", ""), -1, "invalid handle")
  end)
  UVO_TLSSetSessionCache(1)
end

-- Handle 0: the default certificate of listening streams, from a PKCS#12
-- BLOB or PEM BLOBs, presented to a Python client that verifies it; a key
-- that does not match leaves the default as it was; files set afterwards
-- replace it.
function tests.the_default_of_listening_streams_from_memory()
  local base = "openssl pkcs12 -export -in " .. cert("localhost.pem") .. " -inkey " .. cert("localhost.key")
  shell(base .. " -passout pass:sesame -out default.p12")
  -- The client gives up after `seconds` (a listening stream without a
  -- certificate never answers it); the wait lasts a little longer.
  local function accepted(seconds)
    seconds = seconds or 20
    local port = require("net").free_port()
    local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, 0x7F000001, 0)
    local client = assert(io.popen(string.format([[/usr/bin/python3 -c "
import socket, ssl
c = ssl.create_default_context(cafile='%s')
try:
    s = c.wrap_socket(socket.create_connection(('127.0.0.1', %d), timeout=%d), server_hostname='localhost')
    print(dict(x[0] for x in s.getpeercert()['subject'])['commonName']); s.close()
except Exception as e:
    print('error', e)
" 2>&1]], cert("ca.pem"), port, seconds)))
    local state = UVO_StreamWaitState(l, 8, seconds + 2)
    local said = client:read("a")
    client:close()
    UVO_StreamRelease(l, -1)
    return state, said
  end
  check.no_leak("default", function()
    check.eq(UVO_TLSSetPKCS12(0, read("default.p12"), "", "sesame"), 0, "default from PKCS#12")
    local state, said = accepted()
    check.eq(state, 8, "a listening stream accepts with it")
    check.eq(said, "localhost\n", "the client verified it")
    check.eq(UVO_TLSSetPKCS12(0, read("default.p12"), "", "wrong"), -6, "a wrong password")
    check.eq(UVO_TLSSetCertificateBLOB(0, read(cert("localhost.pem")), read(cert("alpha.key")), "", ""), -4,
      "a key that does not match")
    check.eq((accepted()), 8, "the default as it was")
    check.eq(UVO_TLSSetCertificateBLOB(0, read(cert("localhost.pem")), read(cert("localhost.key")), "", ""), 0,
      "default from PEM BLOBs")
    check.eq((accepted()), 8, "accepted with it")
    check.eq(UVO_TLSSetCertificate(0, "", "", "", ""), 0, "the default emptied by files")
    local none, why = accepted(2)
    check.eq(none, 2, "no certificate: the stream stays listening")
    check.truthy(why:find("^error"), "the client got no handshake: " .. why)
  end)
end

check.run(tests, "client identity tests")
