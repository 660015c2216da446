-- Fetches a URL from an HTTP or HTTPS server and writes the body to a file:
-- the request goes out with UVO_StreamSendText, the header lines are read
-- with the CR LF terminator, the body with UVO_StreamReceiveBLOB, by its
-- Content-Length or until the server closes.
--
--   uvo-host examples/http_get.lua http[s]://HOST[:PORT]/PATH OUTFILE
--
-- An https:// URL connects with TLS (flag 0x800): the server's certificate
-- must chain to a root of OpenSSL's default trust store (SSL_CERT_FILE and
-- SSL_CERT_DIR name other roots) and match HOST.
--
-- Prints the status line; exits with 0 for a 2xx status.
local url, out = arg[1], arg[2]
assert(url and out, "usage: http_get.lua URL OUTFILE")
local scheme, host, port, path = url:match("^(https?)://([^/:]+):?(%d*)(/?.*)$")
assert(host, "not an http:// or https:// URL: " .. url)
local tls = scheme == "https"
port = tonumber(port) or (tls and 443 or 80)
if path == "" then path = "/" end

-- Up to 10 s for the connection; a failed TLS handshake leaves the stream
-- connecting (6) with an error and a refused one gives 0: either ends the
-- wait at once.
local s = UVO_StreamConnect(host, port, 0, tls and 0x800 or 0, 0, 0, 0)
local state, code, reason = 0, 0, ""
for _ = 1, s > 0 and 10 or 0 do
  state = UVO_StreamWaitState(s, 8, 1)
  code, reason = UVO_TLSErrorText(s)
  if state == 8 or state == 0 or code ~= 0 then break end
end
if state ~= 8 then
  io.stderr:write("cannot connect to " .. host .. ":" .. port .. (code ~= 0 and ": " .. reason or "") .. "\n")
  os.exit(1)
end
local request = string.format("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host)
assert(UVO_StreamSendText(s, request, 0, 0) == 0, "the request could not be sent")

local function read_line()
  local n, line = UVO_StreamReceiveText(s, "", 65536, 0, 4, "\r\n", 30 * 60)
  if n <= 0 or line:sub(-2) ~= "\r\n" then return nil end
  return line:sub(1, -3)
end

local status = assert(read_line(), "no status line")
print(status)
local length
while true do
  local line = assert(read_line(), "the header ended early")
  if line == "" then break end
  local value = line:match("^[Cc]ontent%-[Ll]ength:%s*(%d+)%s*$")
  if value then length = tonumber(value) end
end

local body = ""
if length == nil or length > 0 then
  -- count 0 (no Content-Length): until the server closes; the stream is
  -- released at the end either way
  local _, blob = UVO_StreamReceiveBLOB(s, nil, length or 0, 0, 0, "", -1)
  body = blob or ""
else
  UVO_StreamRelease(s, 0)
end
local f = assert(io.open(out, "wb"))
f:write(body)
f:close()
if length and #body ~= length then
  io.stderr:write(string.format("short body: %d of %d bytes\n", #body, length))
  os.exit(1)
end
os.exit(status:match("^HTTP/%d%.%d 2%d%d") and 0 or 1)
