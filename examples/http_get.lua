-- Fetches a URL from an HTTP or HTTPS server and writes the body to a file:
-- the request goes out with UVO_StreamSendText, the header lines are read
-- with the LF terminator (a CR before it is dropped), the body with
-- UVO_StreamReceiveBLOB: by its Content-Length, chunk by chunk for
-- "Transfer-Encoding: chunked", or until the server closes.
--
--   uvo-host examples/http_get.lua http[s]://HOST[:PORT]/PATH OUTFILE
--
-- HOST is a name, an IPv4 address or a bracketed IPv6 address ("[::1]").
--
-- An https:// URL connects with TLS (flag 0x800): the server's certificate
-- must chain to a root of OpenSSL's default trust store (SSL_CERT_FILE and
-- SSL_CERT_DIR name other roots) and match HOST.
--
-- Prints the status line, then each trailer field of a chunked body as
-- "trailer: NAME: VALUE". Exits with 0 for a 2xx status whose body was read
-- whole; a reply whose framing it cannot read (another transfer coding,
-- conflicting lengths, a bad chunk, a body cut short) exits with 1 and
-- says why on stderr.
local url, out = arg[1], arg[2]
assert(url and out, "usage: http_get.lua URL OUTFILE")
local scheme, host, port, path = url:match("^(https?)://(%[[^%]/]+%]):?(%d*)(/?.*)$")
if not host then scheme, host, port, path = url:match("^(https?)://([^/:%[]+):?(%d*)(/?.*)$") end
assert(host, "not an http:// or https:// URL: " .. url)
local tls = scheme == "https"
port = tonumber(port) or (tls and 443 or 80)
if path == "" then path = "/" end

local LINE_LIMIT = 65536
local PIECE = 1 << 20          -- body bytes taken per receive (and held at once)
local TIMEOUT_TICKS = 30 * 60

local function fail(message)
  io.stderr:write(message, "\n")
  os.exit(1)
end

-- Why a connect failed, by UVO_StreamStatus item 1.
local SOCKET_ERRORS = { [107] = "connection refused", [138] = "connection timed out", [110] = "host unreachable",
  [118] = "network unreachable", [108] = "connection reset" }

-- Up to 10 s for the connection. The wait ends at once when it cannot come
-- any more: a refused or failed connect gives 0 (why: UVO_StreamStatus
-- item 1), a TLS handshake that failed for good 20 (why: UVO_TLSErrorText).
local s = UVO_StreamConnect(host, port, 0, tls and 0x800 or 0, 0, 0, 0)
local state = s > 0 and UVO_StreamWaitState(s, 8, 10) or 0
if state ~= 8 then
  local why = s > 0 and "no answer within 10 s" or "unknown host, or the connect failed at once"
  if s > 0 then
    local code, reason = UVO_TLSErrorText(s)
    local number = UVO_StreamStatus(s, 1)
    if code ~= 0 then
      why = reason
    elseif number ~= 0 then
      why = SOCKET_ERRORS[number] or ("system error " .. number)
    end
  end
  fail("cannot connect to " .. host .. ":" .. port .. ": " .. why)
end
local request = string.format("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host)
assert(UVO_StreamSendText(s, request, 0, 0) == 0, "the request could not be sent")

-- One line without its line end (mode 2: keep the stream); nil when the
-- server stopped before a whole line or the line is too long.
local function read_line()
  local n, line = UVO_StreamReceiveBLOB(s, nil, LINE_LIMIT, 0, 2, "\n", TIMEOUT_TICKS)
  if n <= 0 or line:sub(-1) ~= "\n" then return nil end
  return (line:gsub("\r?\n$", ""))
end

local file = assert(io.open(out, "wb"))

-- Copies exactly n body bytes into the file, a piece at a time.
local function copy(n, what)
  while n > 0 do
    local want = math.min(n, PIECE)
    local got, bytes = UVO_StreamReceiveBLOB(s, nil, want, 0, 2, "", TIMEOUT_TICKS)
    if got > 0 then file:write(bytes) end
    if got ~= want then fail("short " .. what .. ": the server stopped sending") end
    n = n - got
  end
end

-- The header fields up to the empty line, names in lower case; a repeated
-- field keeps every value, joined with ", ".
local function read_fields(what)
  local fields = {}
  while true do
    local line = read_line() or fail(what .. " ended early")
    if line == "" then return fields end
    local name, value = line:match("^([^:%s]+):%s*(.-)%s*$")
    if not name then fail("malformed " .. what .. " line: " .. line) end
    name = name:lower()
    fields[name] = fields[name] and fields[name] .. ", " .. value or value
    if what == "trailer" then print("trailer: " .. name .. ": " .. value) end
  end
end

-- Interim (1xx) replies come before the final one.
local status, fields
repeat
  status = read_line() or fail("no status line")
  if not status:match("^HTTP/%d%.%d %d%d%d") then fail("not an HTTP status line: " .. status) end
  fields = read_fields("header")
until not status:match("^HTTP/%d%.%d 1%d%d")
print(status)
local status_code = tonumber(status:match("^HTTP/%d%.%d (%d%d%d)"))

local length
if fields["content-length"] then
  -- "n, n" (a repeated field) is one length; differing ones are not
  for value in fields["content-length"]:gmatch("[^,]+") do
    local digits = value:match("^%s*(%d+)%s*$")
    if not digits or #digits > 15 or (length and length ~= tonumber(digits)) then
      fail("unusable Content-Length: " .. fields["content-length"])
    end
    length = tonumber(digits)
  end
end
local coding = fields["transfer-encoding"]

if status_code == 204 or status_code == 304 then
  -- no body, whatever the header says
elseif coding then
  if coding:lower() ~= "chunked" then fail("transfer coding not supported: " .. coding) end
  while true do
    local line = read_line() or fail("chunk size line missing")
    local hex = line:match("^(%x+)%s*;?.*$")   -- a chunk extension follows ";"
    if not hex or #hex > 15 then fail("bad chunk size line: " .. line) end
    local size = tonumber(hex, 16)
    if size == 0 then break end
    copy(size, "chunk")
    if read_line() ~= "" then fail("chunk not followed by its line end") end
  end
  read_fields("trailer")
elseif length then
  copy(length, "body")
else
  -- neither: the body ends when the server closes (the stream is released
  -- at the end)
  local got, bytes = UVO_StreamReceiveBLOB(s, nil, 0, 0, 0, "", -1)
  if got > 0 then file:write(bytes) end
end
UVO_StreamRelease(s, 0)
file:close()
os.exit(status_code >= 200 and status_code < 300 and 0 or 1)
