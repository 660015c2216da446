-- Serves the files of a folder over HTTP/1.1 on loopback, one host process
-- per connection: the request is read line by line (CR LF terminator), the
-- header is sent buffered and the body with UVO_StreamSendFile, which sends
-- the held header first. A missing file gets 404.
--
--   uvo-host examples/http_server.lua FOLDER [PORT] [CONNECTIONS] [CERTIFICATE KEY]
--
-- PORT 0 (the default) takes a free port; the first line printed is
-- "listening on PORT". With CONNECTIONS > 0 the server ends after serving
-- that many connections. Given a certificate file and its key file (PEM or
-- DER), the server speaks HTTPS: every listening stream is a TLS one (flag
-- 0x800) presenting that certificate.
local LOOPBACK = 0x7F000001
local folder = arg[1] or "."
local port = tonumber(arg[2] or "0")
local limit = tonumber(arg[3] or "0")
local certificate, key = arg[4], arg[5]
local flags = 0
if certificate then
  assert(key, "a certificate needs its key file")
  -- the default of the TLS listening streams opened from here on
  assert(UVO_TLSSetCertificate(0, certificate, key, "", "") == 0, "cannot load " .. certificate)
  flags = 0x800
end
local LINE_LIMIT = 65536
local TIMEOUT_TICKS = 30 * 60

local function listen()
  local s = UVO_StreamListen(0, 0, port, 0, flags, 0, LOOPBACK, 0)
  assert(s > 0, "cannot listen on port " .. port)
  if port == 0 then
    local _, _, _, p = UVO_StreamAddresses(s)
    port = p & 0xFFFF
  end
  return s
end

-- One line with its CR LF removed; nil when the peer stopped sending.
local function read_line(s)
  local n, line = UVO_StreamReceiveText(s, "", LINE_LIMIT, 0, 4, "\r\n", TIMEOUT_TICKS)
  if n <= 0 or line:sub(-2) ~= "\r\n" then return nil end
  return line:sub(1, -3)
end

-- The file a request path names inside the folder, or nil: no "..", no
-- absolute paths, no empty names, so that a request cannot leave the folder.
local function file_for(target)
  local path = UVO_DecodeURL((target:gsub("%?.*$", "")), 1)
  path = path:gsub("^/+", "")
  if path == "" or path:find("%.%.") or path:find("\\", 1, true) or path:find("//", 1, true) then return nil end
  local full = folder .. "/" .. path
  local f = io.open(full, "rb")
  if not f then return nil end
  local size = f:seek("end")
  f:close()
  if not size then return nil end
  return full, size
end

local function respond(s, status, length, extra)
  local header = string.format("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n",
    status, length, extra or "")
  -- held (buffering 1) until the body's first send takes it along
  UVO_StreamSendText(s, header, 1, 0)
end

local function serve(s)
  local request = read_line(s)
  local method, target = (request or ""):match("^(%u+) (%S+) HTTP/1%.%d$")
  repeat
    local line = read_line(s)
  until line == nil or line == ""
  if method ~= "GET" and method ~= "HEAD" then
    respond(s, "400 Bad Request", 0)
  else
    local path, size = file_for(target)
    if not path then
      respond(s, "404 Not Found", 10, "Content-Type: text/plain\r\n")
      UVO_StreamSendText(s, "not found\n", 0, 0)
    else
      respond(s, "200 OK", size, "Content-Type: application/octet-stream\r\n")
      if method == "GET" and size > 0 then UVO_StreamSendFile(s, path, 0, 0, 0, 0) end
    end
  end
  UVO_StreamClose(s)  -- sends what is still held, then closes the sending side
  UVO_StreamWaitState(s, 18, 10)
  UVO_StreamRelease(s, 0)
end

local waiting = listen()
print("listening on " .. port)
io.stdout:flush()
local served, workers = 0, {}
while limit == 0 or served < limit do
  if UVO_StreamWaitState(waiting, 8, 0) == 8 then
    workers[#workers + 1] = uvo.spawn(serve, waiting)
    served = served + 1
  else
    UVO_StreamRelease(waiting, 0)
  end
  if limit == 0 or served < limit then waiting = listen() end
end
for _, w in ipairs(workers) do uvo.join(w) end
