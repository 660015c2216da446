-- Serves the files of a folder over HTTP/1.1 on loopback. One host process
-- serves every connection: it polls the listening streams and the
-- connections together with UVO_StreamSelect, reads what each connection
-- has brought, and answers every whole request it holds. So a request
-- costs no hand-over between processes; only a large file (above
-- INLINE_LIMIT) is sent by a process of its own, so that a slow reader
-- holds up no one else. When a look finds nothing to do, the loop waits on
-- the connection it served last (the one whose next request is likely
-- first), for a tick at most, so that an idle server leaves the processor
-- free. The reply's header is sent buffered and the body with
-- UVO_StreamSendFile, which sends the held header first.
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
-- are answered in order. A request line or header line may end with LF or
-- CR LF. Every error reply (400, 405, 414, 431) and every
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
-- At most MAX_CONNECTIONS connections are served at once: one more is
-- answered 503 and closed at once. The port keeps its listening streams at
-- any load: should the stream table still be full, the connection just
-- taken is answered 503 and closed to make room for the next listening
-- stream.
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
local LISTENERS = 2            -- listening streams held at once on the port
local LINE_LIMIT = 8192        -- bytes of one request or header line
local FIELD_LIMIT = 100        -- header lines of one request
local MAX_CONNECTIONS = 1000   -- served at once (the stream table has 1,024 places)
local INLINE_LIMIT = 65536     -- larger files are sent by a process of their own
local HANDSHAKE_SECONDS = 10   -- for a TLS handshake
local REQUEST_SECONDS = 30     -- for a whole request once it has begun (and for the first one)
local served = 0               -- connections taken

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

-- The first request that bytes hold. Answers its method, target, whether
-- the connection may be kept after the reply, and where the bytes after it
-- begin; or nil when the bytes do not hold a whole request yet; or false
-- and the error status to answer.
local function parse_request(bytes)
  local at, request, fields, keep, minor = 1, nil, 0, true, nil
  while true do
    local stop = bytes:find("\n", at, true)
    if (stop and stop - at or #bytes - at + 1) >= LINE_LIMIT then
      return false, request and "431 Request Header Fields Too Large" or "414 URI Too Long"
    end
    if not stop then return nil end
    local line = bytes:sub(at, stop - 1):gsub("\r$", "")
    at = stop + 1
    if not request then
      local method, target
      method, target, minor = line:match("^(%u+) (%S+) HTTP/1%.(%d)$")
      if not method then return false, "400 Bad Request" end
      request = { method, target }
      keep = minor ~= "0"  -- HTTP/1.1 keeps by default, HTTP/1.0 closes
    elseif line == "" then
      return request[1], request[2], keep, at
    else
      fields = fields + 1
      if fields > FIELD_LIMIT then return false, "431 Request Header Fields Too Large" end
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
  end
end

-- Sends the file of a 200 reply whose header is held: at most the bytes
-- announced. True when the connection is kept, false when it is to be
-- closed, "drop" when it is to be dropped unanswered: 2 or -2, the file is
-- no longer there as tested (a part became a link), and the held header
-- goes with the connection.
local function send_file(s, path, size, keep)
  local sent = UVO_StreamSendFile(s, path, WITHOUT_LINKS, 0, 0, size - 1)
  if sent == 2 or sent == -2 then return "drop" end
  return keep and sent == 0
end

-- Answers one request; true when the connection is kept for the next one,
-- false when it is to be closed, "drop" when it is to be dropped
-- unanswered, "sending" when a process of its own sends the file (and
-- ends the connection when it is not kept).
local function answer(connection, method, target, keep)
  local s = connection.stream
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
  if size <= INLINE_LIMIT then return send_file(s, path, size, keep) end
  connection.busy = true
  uvo.spawn(function()
    local kept = send_file(s, path, size, keep)
    connection.busy = false
    if kept ~= true then connection.ending = kept end  -- the serving loop ends it
    connection.deadline = uvo.now() + idle_seconds
  end)
  return "sending"
end

-- Ends a connection: "drop" drops it unanswered; otherwise it is closed
-- (what is still held is sent first) and, for up to 2 s, what the client
-- still sends (the rest of a refused request) is read until it closes: a
-- socket closed with unread bytes resets the connection, and the reset can
-- destroy the reply before the client has read it. That reading happens in
-- a process of its own, so that the serving loop goes on.
local function finish(s, how)
  if how == "drop" then
    UVO_StreamRelease(s, -1)
    return
  end
  UVO_StreamClose(s)
  if UVO_StreamStatus(s, 0) ~= 12 then
    UVO_StreamRelease(s, 0)
    return
  end
  uvo.spawn(function()
    for _ = 1, 16 do
      local n = UVO_StreamReceiveBLOB(s, nil, 65536, 0, 2, "", 8)
      if n <= 0 and UVO_StreamStatus(s, 0) ~= 12 then break end
    end
    UVO_StreamRelease(s, 0)
  end)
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

-- The connections being served, in the order they came, each
-- { stream = handle, bytes = what it brought and no request used yet,
--   deadline = when it is ended if no whole request has come, busy = a
-- process of its own is sending on it, ending = how that process wants it
-- ended }; and the listening streams (0 where none could be made).
local connections = {}
local listeners = {}
local last = nil  -- the connection served last: the loop's idle wait is on it

-- Reads what a connection has brought and answers every whole request
-- among it. Answers true when it did something, and whether the connection
-- is still served.
local function serve(connection, state, now)
  local s = connection.stream
  connection.state = state
  if connection.ending ~= nil then
    finish(s, connection.ending)
    return true, false
  end
  if state == 4 then  -- a TLS handshake under way
    if now < connection.deadline then return false, true end
    UVO_StreamRelease(s, 0)
    return true, false
  end
  if state ~= 8 and state ~= 14 then  -- gone (0, 20) or closed on both sides
    UVO_StreamRelease(s, 0)
    return true, false
  end
  if connection.fresh then  -- connected: the first request is due in REQUEST_SECONDS
    connection.fresh = false
    connection.deadline = now + REQUEST_SECONDS
  end
  local worked = false
  local available = UVO_StreamBytesAvailable(s)
  if available > 0 then
    -- The count is what the stream holds: the receive ends at once.
    local _, bytes = UVO_StreamReceiveBLOB(s, nil, available, 0, 2, "", 0)
    if connection.bytes == "" then connection.deadline = now + REQUEST_SECONDS end
    connection.bytes = connection.bytes .. (bytes or "")
    worked = true
  end
  while not connection.busy do
    local method, target, keep, after = parse_request(connection.bytes)
    if method == nil then break end
    worked, last = true, connection
    if method == false then
      error_reply(s, target, true)
      finish(s)
      return true, false
    end
    connection.bytes = connection.bytes:sub(after)
    local kept = answer(connection, method, target, keep)
    if kept ~= true and kept ~= "sending" then
      finish(s, kept)
      return true, false
    end
    connection.deadline = now + (connection.bytes == "" and idle_seconds or REQUEST_SECONDS)
  end
  if connection.busy then return worked, true end
  -- The client ended with a request cut short, or sent nothing for too
  -- long: a request begun (or a first one never sent) is answered 400.
  local ended = state == 14
  if ended or now >= connection.deadline then
    if connection.bytes ~= "" or (not ended and connection.first) then error_reply(s, "400 Bad Request", true) end
    finish(s)
    return true, false
  end
  if worked then connection.first = false end
  return worked, true
end

-- Takes the connection a listening stream got (state 8, or 4 over TLS with
-- the handshake begun), and listens again in its place. The new listening
-- stream comes first, so the port is never let go: when the table is full,
-- the connection just taken is refused to make room for it.
local function take(i, state, now)
  local s = listeners[i]
  local more = limit == 0 or served + 1 < limit  -- whether connections may come after this one
  listeners[i] = more and listen() or 0
  if #connections >= MAX_CONNECTIONS or (more and listeners[i] == 0) then
    refuse(s, state)  -- which frees its place in the table
    if more and listeners[i] == 0 then listeners[i] = listen() end
    return
  end
  served = served + 1
  connections[#connections + 1] = { stream = s, bytes = "", busy = false, first = true, fresh = state == 4,
    deadline = now + (state == 4 and HANDSHAKE_SECONDS or REQUEST_SECONDS) }
  if not more then  -- the last connection to serve: the port is given back
    for j, l in ipairs(listeners) do
      if l > 0 then UVO_StreamRelease(l, 0) end
      listeners[j] = 0
    end
  end
end

-- Waits for something to do, a tick at most while connections are open:
-- on the connection served last, else on the newest connected one (what
-- it brings goes to its bytes); else on one still in its TLS handshake;
-- else on a listening stream.
local function idle_wait()
  local target = last
  for i = #connections, 1, -1 do
    if target then break end
    if not connections[i].busy and connections[i].state == 8 then target = connections[i] end
  end
  if target and not target.busy and target.state == 8 then
    local _, bytes = UVO_StreamReceiveBLOB(target.stream, nil, LINE_LIMIT, 0, 2, "\n", 1)
    if bytes and bytes ~= "" then
      if target.bytes == "" then target.deadline = uvo.now() + REQUEST_SECONDS end
      target.bytes = target.bytes .. bytes
    end
    return
  end
  for _, connection in ipairs(connections) do
    if connection.fresh and not connection.busy then
      UVO_StreamWaitState(connection.stream, 8, 1)
      return
    end
  end
  if #connections > 0 then
    uvo.delay(1)
    return
  end
  for _, l in ipairs(listeners) do
    if l > 0 then
      UVO_StreamWaitState(l, 8, 1)
      return
    end
  end
  uvo.delay(30)  -- no listening stream could be made: try again in half a second
end

local function serve_all()
  while true do
    local now = uvo.now()
    local handles = {}
    for _, l in ipairs(listeners) do handles[#handles + 1] = l end
    local polled = {}
    for _, connection in ipairs(connections) do
      if not connection.busy then
        handles[#handles + 1] = connection.stream
        polled[#polled + 1] = connection
      end
    end
    local unknown = {}
    for i = 1, #handles do unknown[i] = -1 end
    local _, states = UVO_StreamSelect(uvo.longint_array(handles), uvo.longint_array(unknown), 2)
    local worked = false
    local at = #listeners
    local still = {}
    for _, connection in ipairs(connections) do
      local state = nil
      if not connection.busy then
        at = at + 1
        state = states[at]
      end
      local kept = true
      if state then
        local did
        did, kept = serve(connection, state, now)
        worked = worked or did
      end
      if kept then
        still[#still + 1] = connection
      elseif last == connection then
        last = nil
      end
    end
    connections = still
    for i, l in ipairs(listeners) do
      local state = l > 0 and states[i] or 2
      if state == 8 or state == 4 then
        take(i, state, now)
        worked = true
      elseif l > 0 and state ~= 2 then  -- a listening stream that failed: listen anew
        UVO_StreamRelease(l, 0)
        listeners[i] = listen()
      elseif l == 0 and (limit == 0 or served < limit) then
        listeners[i] = listen()
      end
    end
    if limit > 0 and served >= limit and #connections == 0 then return end
    if not worked then idle_wait() end
  end
end

listeners[1] = listen()  -- takes the port when 0 was asked
assert(listeners[1] > 0, "cannot listen on port " .. port)
print("listening on " .. port)
io.stdout:flush()
for i = 2, LISTENERS do listeners[i] = listen() end
serve_all()
uvo.join()
