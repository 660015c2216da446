-- Serves the files of a folder over HTTP/1.1 on loopback. A pool of host
-- processes each holds a listening stream on the port; the one that gets a
-- connection listens again at once and hands the connection to a host
-- process of its own, so that the port always has listeners while the
-- connections are served side by side. The request is read line by line
-- (LF terminator, a CR before it dropped), the header is sent buffered and
-- the body with UVO_StreamSendFile, which sends the held header first.
--
--   uvo-host examples/http_server.lua [-6] [-t SECONDS] FOLDER [PORT] [CONNECTIONS] [CERTIFICATE KEY]
--
-- Without -6 the server listens on 127.0.0.1 only. With -6 it listens on
-- every address of both families, IPv6 and IPv4, through one dual-stack
-- socket (flag 0x1000000 of UVO_StreamListen): reachable from other
-- machines too, so serve only what may be seen.
--
-- PORT 0 (the default) takes a free port; the first line printed is
-- "listening on PORT". CONNECTIONS 0 (the default) serves for ever; with
-- CONNECTIONS > 0 the server ends after serving that many connections.
-- Given a certificate file and its key file (PEM or DER), the server speaks
-- HTTPS: every listening stream is a TLS one (flag 0x800) presenting that
-- certificate.
--
-- Connections are kept (persistent connections of HTTP/1.1): after a reply
-- the same connection is read for the next request, until the client sends
-- "Connection: close", or speaks HTTP/1.0 without "Connection: keep-alive",
-- or sends nothing for SECONDS (-t, 5 by default: the idle time-out), or
-- closes. Pipelined requests (several sent before the first reply is read)
-- are answered in order: each is read from what the stream holds once the
-- reply before it is sent. Every error reply (400, 405, 414, 431) and every
-- request announcing a body (Content-Length other than 0, or
-- Transfer-Encoding) ends the connection, since what follows cannot be
-- told apart from the next request.
--
-- Answers: 200 with the file; 404 for anything that is not a regular file
-- inside the folder once every link is resolved (a folder, a link leading
-- out, a missing name); 400 for a request it cannot read, 405 for a method
-- other than GET and HEAD, 414 for a request line and 431 for a header line
-- longer than LINE_LIMIT bytes or more than FIELD_LIMIT header lines.
--
-- Nothing outside the folder is ever sent, whatever changes in it during a
-- request: the check resolves every link of the path and looks at the real
-- path, and the file is then opened by that real path with flag 0x10000 of
-- UVO_StreamSendFile, which opens only the file the path's text names (no
-- part of it may have become a link since). A request whose path was
-- swapped for a link between the two gets no answer: the connection is
-- dropped with the header still unsent.
--
-- At any load the port keeps its listening streams: when the stream table
-- is full, the connection just taken is answered 503 and closed to make
-- room for the next listening stream.
local LOOPBACK = 0x7F000001
local DUAL_STACK = 0x1000000
local dual = false
local idle_seconds = 5
while arg[1] == "-6" or arg[1] == "-t" do
  if table.remove(arg, 1) == "-6" then
    dual = true
  else
    idle_seconds = assert(tonumber(table.remove(arg, 1)), "-t needs a number of seconds")
  end
end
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
local root = assert(uvo.resolve(folder), "no folder " .. folder)
local SEPARATOR = package.config:sub(1, 1)  -- of the resolved paths: "\\" on Windows
local POOL = 8                 -- listening streams held at once
local LINE_LIMIT = 8192        -- bytes of one request or header line
local FIELD_LIMIT = 100        -- header lines of one request
local TIMEOUT_TICKS = 30 * 60  -- the longest wait for the rest of a request once it has begun
local IDLE_TICKS = math.max(1, math.floor(idle_seconds * 60 + 0.5))  -- for the next request on a kept connection
local served = 0

local WITHOUT_LINKS = 0x10000 -- UVO_StreamSendFile: open the path only as written

-- A new listening stream, or 0 when none can be made now (the stream table
-- is full).
local function listen()
  local s = dual and UVO_StreamListen(0, 0, port, 0, flags | DUAL_STACK, 0, 0, 0)
    or UVO_StreamListen(0, 0, port, 0, flags, 0, LOOPBACK, 0)
  if s > 0 and port == 0 then
    local _, _, _, p = UVO_StreamAddresses(s)
    port = p & 0xFFFF
  end
  return s
end

-- One line without its line end, waiting up to ticks (TIMEOUT_TICKS when
-- not given); nil when the peer stopped sending first (and as second result
-- true when it sent nothing at all), false when the line is longer than
-- LINE_LIMIT.
local function read_line(s, ticks)
  local n, line = UVO_StreamReceiveBLOB(s, nil, LINE_LIMIT, 0, 2, "\n", ticks or TIMEOUT_TICKS)
  if n <= 0 then return nil, true end
  if line:sub(-1) ~= "\n" then return n < LINE_LIMIT and nil or false end
  return (line:gsub("\r?\n$", ""))
end

-- The real path and size of the regular file a request target names inside
-- the folder, or nil. Links are resolved before the test, so that neither
-- ".." nor a link can lead a request out of the folder; the file is sent
-- by that real path without following links (WITHOUT_LINKS), so that it is
-- still the file tested.
local function file_for(target)
  local path = UVO_DecodeURL((target:gsub("[?#].*$", "")), 1)
  if path:find("\0", 1, true) then return nil end
  local real, kind, size = uvo.resolve(root .. "/" .. path)
  if kind ~= "file" or real:sub(1, #root + 1) ~= root .. SEPARATOR then return nil end
  return real, size
end

-- The reply's header. keep: the connection stays open for the next
-- request; held: the header is held (buffering 1) until the body's first
-- send takes it along, else it is sent at once.
local function respond(s, status, length, extra, keep, held)
  local header = string.format("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: %s\r\n%s\r\n",
    status, length, keep and "keep-alive" or "close", extra or "")
  UVO_StreamSendText(s, header, held and 1 or 0, 0)
end

local function error_reply(s, status, with_body)
  local text = status .. "\n"
  respond(s, status, #text, "Content-Type: text/plain\r\n", false, with_body)
  if with_body then UVO_StreamSendText(s, text, 0, 0) end
end

-- Reads one request. Answers its method, target and whether the connection
-- may be kept after the reply; or nil and the error status to answer; or
-- nil alone when nothing came within ticks (the connection just ends).
local function read_request(s, ticks)
  local request, nothing = read_line(s, ticks)
  if nothing and ticks then return nil end
  if request == false then return nil, "414 URI Too Long" end
  local method, target, minor = (request or ""):match("^(%u+) (%S+) HTTP/1%.(%d)$")
  if not method then return nil, "400 Bad Request" end
  local keep = minor ~= "0"  -- HTTP/1.1 keeps by default, HTTP/1.0 closes
  for _ = 1, FIELD_LIMIT do
    local line = read_line(s)
    if line == false then return nil, "431 Request Header Fields Too Large" end
    if line == nil then return nil, "400 Bad Request" end
    if line == "" then return method, target, keep end
    local name, value = line:match("^([^:]+):%s*(.-)%s*$")
    name = name and name:lower()
    if name == "connection" then
      for token in value:lower():gmatch("[^,%s]+") do
        if token == "close" then keep = false elseif token == "keep-alive" and minor == "0" then keep = true end
      end
    elseif (name == "content-length" and value ~= "0") or name == "transfer-encoding" then
      keep = false  -- a body this server does not read
    end
  end
  return nil, "431 Request Header Fields Too Large"
end

-- Answers one request; true when the connection is kept for the next one,
-- false when it is to be closed, "drop" when it is to be dropped unanswered.
-- ticks: the idle time-out of a kept connection (nil for its first request).
local function answer(s, ticks)
  local method, target, keep = read_request(s, ticks)
  if not method then
    if target then error_reply(s, target, true) end
    return false
  end
  if method ~= "GET" and method ~= "HEAD" then
    error_reply(s, "405 Method Not Allowed", true)
    return false
  end
  local path, size = file_for(target)
  if not path then
    local text = "404 Not Found\n"
    respond(s, "404 Not Found", #text, "Content-Type: text/plain\r\n", keep, method == "GET")
    if method == "GET" then UVO_StreamSendText(s, text, 0, 0) end
    return keep
  end
  local body = method == "GET" and size > 0
  respond(s, "200 OK", size, "Content-Type: application/octet-stream\r\n", keep, body)
  if not body then return keep end
  -- At most the bytes announced. 2 or -2: the file is no longer there as
  -- tested (a part became a link): the held header is dropped with the
  -- connection, nothing is answered.
  local sent = UVO_StreamSendFile(s, path, WITHOUT_LINKS, 0, 0, size - 1)
  if sent == 2 or sent == -2 then return "drop" end
  return keep and sent == 0
end

local function serve(s)
  if UVO_StreamWaitState(s, 8, 10) == 8 then
    local kept = answer(s)
    while kept == true do kept = answer(s, IDLE_TICKS) end
    if kept == "drop" then
      UVO_StreamRelease(s, -1)
      return
    end
    UVO_StreamClose(s)  -- sends what is still held, then closes the sending side
    -- Reads what the client still sends (the rest of a refused request)
    -- until it closes, for up to 2 s: a socket closed with unread bytes
    -- resets the connection, and the reset can destroy the reply before
    -- the client has read it.
    for _ = 1, 16 do
      local n = UVO_StreamReceiveBLOB(s, nil, 65536, 0, 2, "", 8)
      if n <= 0 and UVO_StreamStatus(s, 0) ~= 12 then break end
    end
  end
  UVO_StreamRelease(s, 0)
end

-- A connection the server cannot take: a plain one is told so, then it is
-- closed and released (its handle is free again at once).
local function refuse(s, state)
  if state == 8 then
    UVO_StreamSendText(s, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0, 0)
    UVO_StreamClose(s)
  end
  UVO_StreamRelease(s, 0)
end

-- Holds one listening stream at a time, starting with s: once it has a
-- connection (or, over TLS, the handshake has begun), a new one listens and
-- the connection goes to a process of its own. The new listening stream
-- comes first, so the loop never lets go of the port: when the table is
-- full, the connection just taken is refused to make room for it (and
-- should the listen still fail, the loop tries again every half second).
local function accept_loop(s)
  while limit == 0 or served < limit do
    local state = UVO_StreamWaitState(s, 8, 1)
    if state ~= 2 then
      local taken = state == 8 or state == 4
      local last = taken and limit > 0 and served + 1 >= limit
      local nextListener = last and 0 or listen()
      if taken and (nextListener > 0 or last) then
        served = served + 1
        uvo.spawn(serve, s)
      else
        refuse(s, state)
      end
      if last then return end
      while nextListener == 0 do
        nextListener = listen()
        if nextListener == 0 then uvo.delay(30) end
      end
      s = nextListener
    end
  end
  UVO_StreamRelease(s, 0)
end

local first = listen()  -- takes the port when 0 was asked
assert(first > 0, "cannot listen on port " .. port)
print("listening on " .. port)
io.stdout:flush()
uvo.spawn(accept_loop, first)
for _ = 2, POOL do uvo.spawn(accept_loop, listen()) end
uvo.join()
