-- The TLS key log: the lines UVO writes for a handshake, as a server and as
-- a client, are the lines Python's ssl writes to its keylog_filename for
-- the same handshake, under TLS 1.3 and TLS 1.2; nothing is written before
-- a file is named or after the log stops; the file is its owner's alone
-- (its mode on POSIX systems, its access list on Windows).
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local net = require "net"
local shell = require "shell"

local cert = require "certificates"

local TLS, NO_TLS13 = 0x800, 0x20000

local function lines_of(path)
  local set, n = {}, 0
  local f = io.open(path)
  if not f then return set, 0 end
  for line in f:lines() do
    if line ~= "" and line:sub(1, 1) ~= "#" then
      set[line] = true
      n = n + 1
    end
  end
  f:close()
  return set, n
end

-- A Python client (keylog_filename = python.log) against a UVO listening
-- stream, at most TLS 1.2 when asked; returns the client's output.
local function python_client(port, tls12)
  return io.popen(string.format([[/usr/bin/python3 -c "
import socket, ssl
c = ssl.create_default_context(cafile='%s')
c.keylog_filename = 'python.log'
if %s: c.maximum_version = ssl.TLSVersion.TLSv1_2
s = c.wrap_socket(socket.create_connection(('127.0.0.1', %d)), server_hostname='localhost')
s.sendall(b'hi\n'); print(s.recv(10).decode().strip()); s.close()
"]], cert("ca.pem"), tls12 and "True" or "False", port))
end

-- The log is its owner's alone. On POSIX systems its mode is 0600. On
-- Windows its access list, as Windows reports it, is protected (nothing
-- its folder hands down) and has one entry, which lets the user this
-- process runs as read, write and delete it (FILE_GENERIC_READ |
-- FILE_GENERIC_WRITE | DELETE). Wine keeps no access list of a file: it
-- turns the one given at creation into the Unix mode and reports a list
-- made from that mode, which always lets SYSTEM in (S-1-5-18, on every
-- file) and lets Everyone (S-1-1-0) read a file others may read. Under
-- Wine the check is therefore that no one but the user and SYSTEM is let
-- in, and that the Unix file gives others nothing.
local SYSTEM, READ_WRITE_DELETE = "S-1-5-18", 0x13019f
local function owners_alone(path, what)
  if not check.windows then
    check.eq(shell("stat -c %a " .. path):gsub("%s", ""), "600", what)
    return
  end
  local security = assert(uvo.file_security(path))
  check.eq(security.owner, security.user, what .. ": owned by the user")
  local users = 0
  for _, entry in ipairs(security.entries) do
    check.eq(entry.kind, "allow", what .. ": an entry that allows")
    if entry.sid == security.user then
      users = users + 1
      check.eq(entry.mask & READ_WRITE_DELETE, READ_WRITE_DELETE, what .. ": the user reads, writes and deletes")
    else
      check.truthy(check.wine and entry.sid == SYSTEM, what .. ": no one else is let in: " .. entry.sid)
    end
  end
  check.eq(users, 1, what .. ": one entry for the user")
  if check.wine then
    check.eq(shell("stat -c %a " .. path):gsub("%s", ""):sub(-1), "0", what .. ": others get nothing")
  else
    check.truthy(security.protected, what .. ": nothing handed down")
    check.eq(#security.entries, 1, what .. ": the user's entry alone")
    check.eq(security.entries[1].mask, READ_WRITE_DELETE, what .. ": reading, writing and deleting")
  end
end

local tests = {}

function tests.server_and_client_lines_are_pythons()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  for _, case in ipairs { { "TLS 1.3", false, 5 }, { "TLS 1.2", true, 1 } } do
    local name, tls12, expected_lines = case[1], case[2], case[3]
    check.no_leak(name, function()
      os.remove("uvo.log")
      os.remove("python.log")
      check.eq(UVO_TLSKeyLog("uvo.log"), 0, name .. ": log on")
      local port = net.free_port()
      local l = UVO_StreamListen(0, 0, port, 0, TLS | (tls12 and NO_TLS13 or 0), 0, net.LOOPBACK, 0)
      local client = python_client(port, tls12)
      check.eq(UVO_StreamWaitState(l, 8, 10), 8, name .. ": accepted")
      UVO_StreamReceiveText(l, "", 0, 0, 0, "\n", 600)
      UVO_StreamSendText(l, "ok\n", 0, 0)
      check.eq(client:read("a"), "ok\n", name .. ": the exchange")
      client:close()
      UVO_StreamRelease(l, 0)
      check.eq(UVO_TLSKeyLog(""), 0, name .. ": log off")
      local uvo_lines, n = lines_of("uvo.log")
      local python_lines, m = lines_of("python.log")
      check.eq(n, expected_lines, name .. ": lines UVO wrote")
      check.eq(m, expected_lines, name .. ": lines Python wrote")
      check.same(uvo_lines, python_lines, name .. ": the same secrets")
      owners_alone("uvo.log", name .. ": the owner's alone")
    end)
  end
end

-- A UVO client against a Python server that logs its keys.
function tests.a_client_logs_what_the_server_logs()
  check.no_leak("client", function()
    os.remove("uvo.log")
    os.remove("server.log")
    local server = assert(io.popen(string.format([[/usr/bin/python3 -c "
import socket, ssl
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain('%s', '%s'); c.keylog_filename = 'server.log'
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1], flush=True)
s = c.wrap_socket(l.accept()[0], server_side=True); s.recv(10); s.sendall(b'ok\n'); s.close()
"]], cert("localhost.pem"), cert("localhost.key"))))
    local port = tonumber(server:read("l"))
    check.eq(UVO_TLSKeyLog("uvo.log"), 0, "log on")
    UVO_TLSSetSessionCache(0)
    local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    check.eq(UVO_StreamWaitState(s, 8, 10), 8, "connected")
    UVO_StreamSendText(s, "hi\n", 0, 0)
    UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600)
    UVO_StreamRelease(s, 0)
    server:close()
    check.eq(UVO_TLSKeyLog(""), 0, "log off")
    UVO_TLSSetSessionCache(1)
    local mine, n = lines_of("uvo.log")
    check.eq(n, 5, "five TLS 1.3 secrets")
    check.same(mine, (lines_of("server.log")), "the server's secrets")
    -- Off: a handshake now adds nothing.
    local _, before = lines_of("uvo.log")
    local peer = assert(io.popen("/usr/bin/python3 " .. os.getenv("UVO_SOURCE_DIR") .. "/tests/support/session_peer.py "
      .. cert("localhost.pem") .. " " .. cert("localhost.key") .. " 1"))
    local p2 = tonumber(peer:read("l"))
    s = UVO_StreamConnect("localhost", p2, 0, TLS, 0, 0, 0)
    check.eq(UVO_StreamWaitState(s, 8, 10), 8, "connected with the log off")
    UVO_StreamSendText(s, "hi\n", 0, 0)
    UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600)
    UVO_StreamRelease(s, 0)
    peer:close()
    local _, after = lines_of("uvo.log")
    check.eq(after, before, "nothing written with the log off")
    check.eq(UVO_TLSKeyLog("no-such-folder/key.log"), 2, "a file that cannot be made")
  end)
end

check.run(tests, "key log tests")
