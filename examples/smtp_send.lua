-- Sends one mail through a submission server (port 587): a plain
-- connection, EHLO, STARTTLS with the server's certificate verified, EHLO
-- again, AUTH PLAIN, MAIL FROM, RCPT TO, DATA, QUIT. The message is MIME,
-- built with UVO's codecs: the text in UTF-8 quoted-printable, an optional
-- attachment in Base64, the subject as an encoded word when it is not
-- ASCII, the Date header from UVO_FormatInternetDate.
--
--   SMTP_USER=NAME SMTP_PASSWORD=SECRET \
--   uvo-host examples/smtp_send.lua [--trust CA.pem] [--attach FILE] [--verbose] \
--            HOST PORT FROM TO SUBJECT TEXTFILE
--
-- The credentials come from the environment, not the command line, where
-- every user of the machine could read them in the process list; they are
-- never printed. Without SMTP_USER no AUTH is sent (a server that needs one
-- refuses MAIL). TO may list several addresses separated by commas.
-- TEXTFILE holds the text in UTF-8.
--
-- --trust names a PEM file of the authorities to trust (UVO_TLSSetTrust);
-- without it the system's store is used. The certificate must also carry
-- HOST as its name (or address). There is no way to skip verification, and
-- the mail goes nowhere unless the upgrade to TLS succeeds: credentials are
-- never sent on a plain connection.
--
-- --verbose prints the conversation on stderr, the credentials replaced by
-- "(hidden)". Exits with 0 once the server has accepted the message; any
-- other reply than the one expected ends the program with 1, the command
-- and the server's reply on stderr.

local CRLF = "\r\n"
local TIMEOUT_TICKS = 30 * 60
local LINE_LIMIT = 4096       -- replies are at most 512 bytes a line; be lenient

local function usage()
  io.stderr:write("usage: smtp_send.lua [--trust CA.pem] [--attach FILE] [--verbose] "
    .. "HOST PORT FROM TO SUBJECT TEXTFILE\n")
  os.exit(2)
end

local options, rest = {}, {}
do
  local i = 1
  while i <= #arg do
    local a = arg[i]
    if a == "--trust" or a == "--attach" then
      options[a:sub(3)] = arg[i + 1] or usage()
      i = i + 1
    elseif a == "--verbose" then
      options.verbose = true
    else
      rest[#rest + 1] = a
    end
    i = i + 1
  end
end
local host, port, from, to, subject, text_file = table.unpack(rest)
port = tonumber(port)
if not (host and port and from and to and subject and text_file) then usage() end
local user, password = os.getenv("SMTP_USER"), os.getenv("SMTP_PASSWORD") or ""

local stream = 0

local function fail(message)
  io.stderr:write("smtp_send: ", message, "\n")
  if stream > 0 then UVO_StreamRelease(stream, 0) end
  os.exit(1)
end

local function read_file(path)
  local f, why = io.open(path, "rb")
  if not f then fail(why) end
  local bytes = f:read("a")
  f:close()
  return bytes
end

-- An address goes into a command line as it is: one holding a line end or
-- angle brackets could smuggle a command of its own.
local recipients = {}
for address in to:gmatch("[^,]+") do recipients[#recipients + 1] = address:match("^%s*(.-)%s*$") end
if #recipients == 0 then fail("unusable address: no recipient") end
for _, address in ipairs { from, table.unpack(recipients) } do
  if address == "" or address:find("[%c<>%s]") then fail("unusable address: " .. address) end
end

local function trace(direction, line)
  if options.verbose then io.stderr:write(direction, " ", (line:gsub("\r?\n$", "")), "\n") end
end

-- One command line; shown is what --verbose prints in its place.
local function send(line, shown)
  trace(">", shown or line)
  if UVO_StreamSendText(stream, line .. CRLF, 0, 0) ~= 0 then fail("the connection broke sending " .. (shown or line)) end
end

-- A whole reply: "250-..." lines continue it up to the line with a space
-- (or nothing) after the code. Answers the code and the lines' texts.
local function read_reply()
  local code, texts = nil, {}
  while true do
    local _, line = UVO_StreamReceiveText(stream, "", LINE_LIMIT, 0, 0, CRLF, TIMEOUT_TICKS)
    if line:sub(-2) ~= CRLF then fail("the server closed the connection or sent no whole reply line") end
    trace("<", line)
    local this, more, text = line:match("^(%d%d%d)([ -]?)(.-)\r\n$")
    if not this or (code and this ~= code) then fail("malformed reply line: " .. line:sub(1, -3)) end
    code = this
    texts[#texts + 1] = text
    if more ~= "-" then return code, texts end
  end
end

-- Sends a command (none for the greeting) and reads its reply, which must
-- have the code expected; answers the reply's lines.
local function command(line, expected, shown)
  if line then send(line, shown) end
  local code, texts = read_reply()
  if code ~= expected then
    fail(string.format("%s: expected %s, the server answered %s %s", shown or line or "greeting", expected, code,
      table.concat(texts, " / ")))
  end
  return texts
end

-- The EHLO reply's extensions after its first line, by keyword in upper case.
local function ehlo(name)
  local texts = command("EHLO " .. name, "250")
  local extensions = {}
  for i = 2, #texts do
    local keyword, parameters = texts[i]:match("^(%S+)%s*(.*)$")
    if keyword then extensions[keyword:upper()] = parameters end
  end
  return extensions
end

local function base64(bytes)
  local _, encoded = UVO_EncodeBase64BLOB(bytes, 1)   -- padded, one line
  return encoded
end

-- A header value that is not plain ASCII goes as encoded words of UTF-8 in
-- Base64, each short enough for a header line and none cutting a character.
local function header_text(value)
  if not value:find("[^\32-\126]") then return value end
  local words, at = {}, 1
  while at <= #value do
    local stop = math.min(at + 44, #value)
    while stop < #value and (value:byte(stop + 1) & 0xC0) == 0x80 do stop = stop - 1 end
    words[#words + 1] = "=?UTF-8?B?" .. base64(value:sub(at, stop)) .. "?="
    at = stop + 1
  end
  return table.concat(words, CRLF .. " ")
end

-- The message, every line ended by CR LF. The boundary begins with "=_",
-- which neither quoted-printable nor Base64 can produce, so no part can
-- hold it.
local function build_message()
  local text = read_file(text_file):gsub("\r\n?", "\n"):gsub("\n", CRLF)
  if text:sub(-2) ~= CRLF then text = text .. CRLF end
  local _, quoted = UVO_EncodeQuotedPrintableBLOB(text, 2)   -- line mode: each line counts from its start
  local digest = UVO_DigestOpen(256)
  UVO_DigestAddBLOB(digest, string.format("%s %s %.17g %s", from, to, os.time(), tostring({})))
  local unique = UVO_DigestClose(digest, 1):sub(1, 24)
  local boundary = "=_uvo_" .. unique
  local head = {
    "From: " .. from,
    "To: " .. table.concat(recipients, ", "),
    "Subject: " .. header_text(subject),
    "Date: " .. UVO_FormatInternetDate(os.time(), 0, 0),
    "Message-ID: <" .. unique .. "@" .. (from:match("@([^@]+)$") or "uvo.invalid") .. ">",
    "MIME-Version: 1.0",
  }
  local text_part = table.concat({
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    quoted,
  }, CRLF)
  if not options.attach then
    return table.concat(head, CRLF) .. CRLF .. text_part
  end
  local name = options.attach:match("[^/\\]*$"):gsub('[%c"\\]', "_")
  local _, encoded = UVO_EncodeBase64BLOB(read_file(options.attach), 3)  -- padded, lines of 76 with CR LF
  return table.concat {
    table.concat(head, CRLF), CRLF,
    'Content-Type: multipart/mixed; boundary="', boundary, '"', CRLF,
    CRLF,
    "This is a message in MIME format.", CRLF,
    "--", boundary, CRLF,
    text_part, CRLF,
    "--", boundary, CRLF,
    'Content-Type: application/octet-stream; name="', name, '"', CRLF,
    "Content-Transfer-Encoding: base64", CRLF,
    'Content-Disposition: attachment; filename="', name, '"', CRLF,
    CRLF,
    encoded,
    "--", boundary, "--", CRLF,
  }
end

-- DATA's body: a line that begins with "." gets a second one (the server
-- removes it), and a line of "." alone ends the message.
local function dot_stuffed(message)
  return (message:gsub("^%.", ".."):gsub("\r\n%.", "\r\n..")) .. "." .. CRLF
end

local message = build_message()   -- before connecting: a missing file fails here

if options.trust and UVO_TLSSetTrust(options.trust, "") ~= 0 then
  fail("no authority certificate in " .. options.trust)
end

-- The wait ends at once when the connection can no longer come (a refused
-- connect gives 0); UVO_StreamStatus item 1 tells why.
stream = UVO_StreamConnect(host, port, 0, 0, 0, 0, 0)
if stream <= 0 then
  fail("cannot connect to " .. host .. ":" .. port .. ": unknown host, or the connect failed at once")
end
if UVO_StreamWaitState(stream, 8, 30) ~= 8 then
  local number = UVO_StreamStatus(stream, 1)
  fail("cannot connect to " .. host .. ":" .. port .. ": "
    .. (number == 107 and "connection refused" or number ~= 0 and "system error " .. number or "no answer within 30 s"))
end
-- EHLO names this end by its address, as a literal.
local _, _, _, _, _, local_address = UVO_StreamAddresses(stream)
local me = string.format("[%d.%d.%d.%d]", local_address >> 24 & 255, local_address >> 16 & 255,
  local_address >> 8 & 255, local_address & 255)

command(nil, "220")
if not ehlo(me).STARTTLS then fail("the server does not offer STARTTLS; nothing is sent in plain text") end
command("STARTTLS", "220")
local started = UVO_StreamStartTLS(stream, 0, host, 0)
if started == -7 then fail("the server sent more than its STARTTLS answer: refused, it could be injected") end
if started ~= 0 then fail("TLS could not start (" .. started .. ")") end
if UVO_StreamWaitState(stream, 8, 30) ~= 8 then
  local _, reason = UVO_TLSErrorText(stream, "")
  fail("TLS handshake with " .. host .. " failed: " .. (reason ~= "" and reason or "no answer"))
end
local _, protocol, cipher = UVO_TLSInfo(stream)
trace("=", "TLS " .. protocol .. " " .. cipher)

-- What the server said before TLS is forgotten: ask again.
local extensions = ehlo(me)
if user then
  -- The check that matters: never credentials on a stream that is not TLS.
  if UVO_TLSInfo(stream) ~= 0 then fail("the connection is not TLS; credentials not sent") end
  local mechanisms = " " .. (extensions.AUTH or ""):upper() .. " "
  if not mechanisms:find(" PLAIN ", 1, true) then fail("the server does not offer AUTH PLAIN") end
  command("AUTH PLAIN " .. base64("\0" .. user .. "\0" .. password), "235", "AUTH PLAIN (hidden)")
end
command("MAIL FROM:<" .. from .. ">", "250")
for _, address in ipairs(recipients) do command("RCPT TO:<" .. address .. ">", "250") end
command("DATA", "354")
trace(">", string.format("(%d bytes of message)", #message))
if UVO_StreamSendBLOB(stream, dot_stuffed(message), 0, 0, 0, 0) ~= 0 then fail("the connection broke during DATA") end
local accepted = command(nil, "250", "end of DATA")
command("QUIT", "221")
UVO_StreamClose(stream)
UVO_StreamRelease(stream, 0)
print("sent: " .. table.concat(accepted, " / "))
