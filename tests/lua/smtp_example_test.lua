-- examples/smtp_send.lua against Debian's aiosmtpd (tests/support/smtp_peer.py):
-- a mail with STARTTLS, AUTH PLAIN and an attachment arrives whole, as
-- Python's email package reads it; every server that cannot be trusted or
-- answers otherwise ends the example with an error before credentials or
-- the message go out.
local check = require "check"
local files = require "files"
local net = require "net"

local cert = require "certificates"
local source = os.getenv("UVO_SOURCE_DIR")

local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local example = source .. "/examples/smtp_send.lua"
-- aiosmtpd is a package of Debian's own interpreter.
local PEER = "/usr/bin/python3 " .. source .. "/tests/support/smtp_peer.py"

local USER, PASSWORD = "alice", "pa55 w\195\182rd"
local HIDDEN = { PASSWORD, (select(2, UVO_EncodeBase64BLOB("\0" .. USER .. "\0" .. PASSWORD, 1))) }

-- Lines that begin with "." (one alone, which would end DATA unstuffed),
-- UTF-8 beyond Latin-1, a long line that quoted-printable folds, a line
-- ending in a space.
local TEXT = table.concat({
  "Hello,", ".", ".hidden in plain sight", "..two dots", "Gr\195\188\195\159e aus K\195\182ln \226\128\147 5 \226\130\172",
  string.rep("\195\169t\195\169 ", 30) .. ".", "ends in a space ", "", "-- ", "UVO",
}, "\n") .. "\n"
local SUBJECT = "Rapport f\195\188r Q3 \226\128\147 caf\195\169 " .. string.rep("\226\152\149", 20)
files.write("text.txt", TEXT)
files.write("report.bin", files.random_bytes(20000, 587))

local shell = require "shell"

-- Runs the example against a peer in that mode; answers the example's
-- output (stderr included) with "exit N" last, and the peer's report. The
-- example trusts only what --trust names: SSL_CERT_FILE names nothing.
-- password: what the example sends, when not the one the peer expects.
local function send(mode, certificate, options, password)
  os.remove("received.eml")
  local peer = assert(io.popen(string.format("%s serve %s %s %s %s '%s' received.eml", PEER, mode,
    cert(certificate .. ".pem"), cert(certificate .. ".key"), USER, PASSWORD)))
  local port = tonumber(peer:read("l"))
  check.truthy(port, "the peer tells its port")
  local said = shell(string.format("SSL_CERT_FILE=/nonexistent SMTP_USER=%s SMTP_PASSWORD='%s' '%s' '%s' %s "
    .. "localhost %d sender@uvo.test 'one@peer.test, two@peer.test' '%s' text.txt 2>&1; echo \"exit $?\"",
    USER, password or PASSWORD, uvo_host, example, options or string.format("--trust '%s' --attach report.bin --verbose",
      cert("ca.pem")), port or 0, SUBJECT))
  local report = peer:read("a")
  peer:close()
  for _, secret in ipairs { password or PASSWORD, table.unpack(HIDDEN) } do
    check.truthy(not said:find(secret, 1, true), mode .. ": the credentials never show: " .. said)
  end
  return said, report
end

local tests = {}

function tests.the_mail_arrives_over_tls_as_python_reads_it()
  local said, report = send("starttls", "localhost")
  check.eq(said:match("exit (%d+)%s*$"), "0", "the example succeeds: " .. said)
  check.truthy(said:find("sent: 2.0.0 Queued as 1\n", 1, true), "it tells the server's answer")
  check.truthy(said:find("> AUTH PLAIN (hidden)\n", 1, true), "the transcript hides the credentials")
  check.eq(report, "commands: EHLO:plain STARTTLS:plain EHLO:tls AUTH:tls MAIL:tls RCPT:tls RCPT:tls DATA:tls "
    .. "QUIT:tls\nauth: ok\nreceived: yes\n", "the conversation, AUTH only over TLS")
  check.eq(shell(PEER .. " check received.eml text.txt report.bin"), table.concat({
    "crlf: True",
    "longest line under 999: True",
    "From: sender@uvo.test",
    "To: one@peer.test, two@peer.test",
    "Subject: " .. SUBJECT,
    "MIME-Version: 1.0",
    "date within a day: True",
    "message-id: True",
    "type: multipart/mixed",
    "parts: 2",
    "text: utf-8 quoted-printable True",
    "attachment: report.bin base64 True",
    "defects: 0",
  }, "\n") .. "\n", "Python reads the headers, the text and the attachment")
  -- A single-part mail, without attachment or transcript.
  said, report = send("starttls", "localhost", string.format("--trust '%s'", cert("ca.pem")))
  check.eq(said:match("exit (%d+)%s*$"), "0", "a text-only mail: " .. said)
  local checked = shell(PEER .. " check received.eml text.txt report.bin")
  check.truthy(checked:find("type: text/plain\nparts: 0\ntext: utf-8 quoted-printable True\ndefects: 0\n", 1, true),
    "the text-only mail reads right: " .. checked)
end

-- Mode, certificate, options (false: the usual ones), what the error says,
-- and the commands the peer saw. None of them gets AUTH on plain, nor a
-- mail; only the wrong password reaches the authenticator.
local REFUSED = {
  { "starttls", "selfsigned", false, "certificate verify failed", "EHLO:plain STARTTLS:plain" },
  { "starttls", "alpha", false, "certificate verify failed", "EHLO:plain STARTTLS:plain" },  -- not localhost
  { "starttls", "localhost", "--attach report.bin", "certificate verify failed", "EHLO:plain STARTTLS:plain" },
  { "no-starttls", "localhost", false, "does not offer STARTTLS", "EHLO:plain" },
  { "refuse-starttls", "localhost", false, "STARTTLS: expected 220, the server answered 454", "EHLO:plain STARTTLS:plain" },
  { "inject-starttls", "localhost", false, "sent more than its STARTTLS answer", "EHLO:plain STARTTLS:plain" },
  { "reject-rcpt", "localhost", false, "RCPT TO:<one@peer.test>: expected 250, the server answered 550",
    "EHLO:plain STARTTLS:plain EHLO:tls AUTH:tls MAIL:tls RCPT:tls", "ok" },
}

function tests.untrusted_or_unwilling_servers_get_neither_credentials_nor_mail()
  for _, case in ipairs(REFUSED) do
    local mode, certificate, options, error, commands, auth = table.unpack(case)
    local what = mode .. " " .. certificate .. " " .. (options or "")
    local said, report = send(mode, certificate, options or nil)
    check.eq(said:match("exit (%d+)%s*$"), "1", what .. " fails")
    check.truthy(said:find("smtp_send: [^\n]*" .. error:gsub("%p", "%%%0")), what .. " says why: " .. said)
    check.eq(report, "commands: " .. commands .. "\nauth: " .. (auth or "none") .. "\nreceived: no\n",
      what .. ": what the peer saw")
    check.truthy(not files.read("received.eml"), what .. ": no mail")
  end
end

-- A server that hangs up on the EHLO: the example ends at once with the
-- reason, not after its 30-second wait for the answer.
function tests.a_server_that_closes_ends_the_example_at_once()
  local t0 = os.time()
  local said, report = send("close-after-ehlo", "localhost")
  local elapsed = os.time() - t0
  check.eq(said:match("exit (%d+)%s*$"), "1", "the example fails: " .. said)
  check.truthy(said:find("smtp_send: ", 1, true), "it says why: " .. said)
  check.truthy(elapsed < 15, string.format("it ended %d s after it began: %s", elapsed, said))
  check.truthy(report:find("commands: EHLO:plain", 1, true), "the peer saw the EHLO: " .. report)
  check.truthy(report:find("received: no", 1, true), "no mail")
end

function tests.a_wrong_password_is_refused_over_tls_and_reported()
  local said, report = send("starttls", "localhost", nil, "not it")
  check.eq(said:match("exit (%d+)%s*$"), "1", "the example fails")
  check.truthy(said:find("AUTH PLAIN (hidden): expected 235, the server answered 535", 1, true), "says why: " .. said)
  check.eq(report, "commands: EHLO:plain STARTTLS:plain EHLO:tls AUTH:tls\nauth: refused\nreceived: no\n",
    "the peer refused the credentials it got over TLS")
end

function tests.addresses_that_could_carry_a_command_are_refused_before_connecting()
  for _, to in ipairs { "a@b.test>\r\nRSET", "a@b.test> SIZE=1", "<a@b.test>", "" } do
    local said = shell(string.format("'%s' '%s' 127.0.0.1 1 s@uvo.test '%s' subject text.txt 2>&1; echo \"exit $?\"",
      uvo_host, example, to))
    check.truthy(said:find("unusable address", 1, true) and said:match("exit (%d+)%s*$") == "1",
      "recipient " .. ("%q"):format(to) .. ": " .. said)
  end
end

-- Nothing listens on the port: the example says the connect was refused
-- and ends at once, not after its 30-s wait ("timeout" would end it with
-- 124 first).
function tests.a_refused_connect_ends_the_example_at_once()
  local port = net.free_port()
  local said = shell(string.format("timeout 10 '%s' '%s' 127.0.0.1 %d s@uvo.test r@uvo.test subject text.txt 2>&1; "
    .. "echo \"exit $?\"", uvo_host, example, port))
  check.eq(said:match("exit (%d+)%s*$"), "1", "refused: a failure, at once: " .. said)
  check.truthy(said:find("cannot connect to 127.0.0.1:" .. port .. ": connection refused", 1, true),
    "refused: says why: " .. said)
end

check.run(tests, "SMTP example tests")
