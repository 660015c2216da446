-- Fetches a URL from a plain HTTP server and writes the body to a file: the
-- request goes out with UVO_StreamSendText, the header lines are read with
-- the CR LF terminator, the body with UVO_StreamReceiveBLOB, by its
-- Content-Length or until the server closes.
--
--   uvo-host examples/http_get.lua http://HOST[:PORT]/PATH OUTFILE
--
-- Prints the status line; exits with 0 for a 2xx status.
local url, out = arg[1], arg[2]
assert(url and out, "usage: http_get.lua URL OUTFILE")
local host, port, path = url:match("^http://([^/:]+):?(%d*)(/?.*)$")
assert(host, "not an http:// URL: " .. url)
port = tonumber(port) or 80
if path == "" then path = "/" end

local s = UVO_StreamConnect(host, port, 0, 0, 0, 0, 0)
assert(s > 0 and UVO_StreamWaitState(s, 8, 10) == 8, "cannot connect to " .. host .. ":" .. port)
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
