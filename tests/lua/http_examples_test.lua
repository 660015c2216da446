-- The two HTTP examples against peers the project did not write: curl
-- fetches files from examples/http_server.lua, and examples/http_get.lua
-- fetches files from Python's http.server; every body byte-identical. Both
-- again over TLS: curl --cacert against the server given a certificate, and
-- the client against Python's server wrapped in ssl, verified through
-- SSL_CERT_FILE (the test authority, set by the test runner).
local check = require "check"
local net = require "net"
local file_bytes = require "files"
local read_file, write_file = file_bytes.read, file_bytes.write

local cert = require "certificates"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local examples = here .. "../../examples/"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"

local sh = require "shell"


local folder = "www"
os.execute("rm -rf " .. folder .. " && mkdir -p " .. folder)
local files = {
  ["empty.txt"] = "",
  ["one.txt"] = "x",
  ["big.bin"] = sh("head -c 5000000 /dev/urandom"),
}
for name, bytes in pairs(files) do
  write_file(folder .. "/" .. name, bytes)
end

local tests = {}

-- The processes a test started and has not stopped yet (pid = true): the
-- servers under test and their Python peers. Whatever a test leaves
-- running is stopped when it ends, also when one of its checks fails; a
-- server left behind would wait for ever for connections (and under Wine
-- keep Wine's own server, and with it the test run, from ending).
local running = {}

local function stop(pid)
  if running[pid] then
    os.execute("kill " .. pid .. " 2>/dev/null")
    running[pid] = nil
  end
end

-- examples/http_server.lua with the arguments, its standard output read
-- through a pipe: answers the pipe and the port its first line tells. The
-- shell says its pid before it becomes the server, for stop().
local function piped_server(arguments)
  local server = assert(io.popen(string.format("echo $$; exec '%s' '%s' %s", uvo_host,
    examples .. "http_server.lua", arguments)))
  local pid = (server:read("l") or ""):match("^%d+$")
  check.truthy(pid, "the server's pid")
  running[pid] = true
  local port = tonumber((server:read("l") or ""):match("listening on (%d+)"))
  check.truthy(port, "the server tells its port")
  return { pipe = server, pid = pid }, port
end

-- Waits for a piped server to end by itself (it was started for a number
-- of connections): true when it ended well.
local function server_ended(server)
  local ended = server.pipe:close()
  running[server.pid] = nil
  return ended
end

-- curl against examples/http_server.lua; extra: the server's certificate
-- and key arguments, curl_options: how curl reaches it.
local function curl_fetches(scheme, extra, curl_options)
  local requests = { "big.bin", "one.txt", "empty.txt", "missing.txt", "../escape.txt" }
  local server, port = piped_server(string.format("%s 0 %d %s", folder, #requests, extra))
  local long = string.rep("a", 5000)
  for _, name in ipairs(requests) do
    local status = sh(string.format("curl -s %s --path-as-is -o got.bin -w '%%{http_code}' -H 'X-Long: %s' "
      .. "%s://127.0.0.1:%d/%s", curl_options, long, scheme, port, name))
    if files[name] then
      check.eq(status, "200", scheme .. " " .. name)
      check.truthy(read_file("got.bin") == files[name], scheme .. " " .. name .. " byte-identical")
    else
      check.eq(status, "404", scheme .. " " .. name)
    end
  end
  check.truthy(server_ended(server), scheme .. ": the server ends after its connections")
  os.remove("got.bin")
end

function tests.curl_fetches_files_from_the_example_server()
  curl_fetches("http", "", "")
end

function tests.curl_fetches_files_from_the_example_server_over_tls()
  curl_fetches("https", string.format("'%s' '%s'", cert("localhost.pem"), cert("localhost.key")),
    string.format("--cacert '%s'", cert("ca.pem")))
end

-- Starts examples/http_server.lua on the folder for that many connections;
-- answers the server's pipe and port. Its errors go to server.err.
local function start_server(connections)
  return piped_server(string.format("%s 0 %d 2>server.err", folder, connections))
end

local function server_ends_well(server)
  check.truthy(server_ended(server), "the server ends well after its connections: " .. (read_file("server.err") or ""))
end

-- Python client threads: CLIENTS threads each make ROUNDS GETs of one.txt,
-- one connection each; prints how many got 200 and the right body.
local CONCURRENT_CLIENTS = [==[
import sys, threading, http.client
port, clients, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
good, lock, errors = [0], threading.Lock(), []
def run():
    for _ in range(rounds):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", "/one.txt")
            r = c.getresponse()
            ok = r.status == 200 and r.read() == b"x"
            c.close()
        except Exception as e:
            ok = False
            errors.append(repr(e))
        with lock:
            good[0] += ok
threads = [threading.Thread(target=run) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(good[0], errors[:3])
]==]

function tests.example_server_serves_concurrent_clients()
  write_file("clients.py", CONCURRENT_CLIENTS)
  local server, port = start_server(16 * 50 + 2000)
  local said = sh(string.format("python3 clients.py %d 16 50", port))
  check.eq(said:match("^(%d+)"), "800", "16 clients x 50 GETs all served: " .. said)
  said = sh(string.format("ab -q -n 2000 -c 16 http://127.0.0.1:%d/one.txt 2>&1", port))
  check.eq(said:match("Complete requests:%s*(%d+)"), "2000", "ab completes: " .. said)
  check.eq(said:match("Failed requests:%s*(%d+)"), "0", "ab: no failed request")
  check.eq(said:match("Non%-2xx responses:%s*(%d+)"), nil, "ab: every reply 200")
  server_ends_well(server)
end

-- Raw requests through Python's socket module: each case is the bytes sent
-- and the status expected; the client then closes its sending side (a kept
-- connection ends there) and reads the reply until the server closes.
local RAW_CLIENT = [==[
import socket, sys
port = int(sys.argv[1])
for request in sys.stdin.read().split("\n--\n"):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(request.encode().decode("unicode_escape").encode("latin-1"))
    s.shutdown(socket.SHUT_WR)
    reply = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece: break
            reply += piece
    except Exception as e:
        reply += b" (" + repr(e).encode() + b")"
    s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    print(repr((head.split(b"\r\n")[0].decode("latin-1"), len(body))))
]==]

function tests.example_server_keeps_requests_inside_its_folder_and_within_limits()
  os.execute("mkdir -p " .. folder .. "/sub && echo secret > secret.txt")
  os.execute(string.format("ln -sfn ../secret.txt %s/out.txt && ln -sfn one.txt %s/in.txt && ln -sfn /etc %s/etc",
    folder, folder, folder))
  local long = string.rep("a", 9000)
  local cases = {
    { "GET /one.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "HTTP/1.1 200 OK", 1 },
    { "GET /one.txt HTTP/1.1\\nHost: x\\n\\n", "HTTP/1.1 200 OK", 1 },          -- LF-only line ends
    { "HEAD /one.txt HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 200 OK", 0 },
    { "GET /in.txt HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 200 OK", 1 },               -- a link inside
    { "GET /sub HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },              -- folders
    { "GET /sub/ HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET / HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET /out.txt HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },          -- links leading out
    { "GET /etc/hostname HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET /../secret.txt HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET /%2e%2e/secret.txt HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET /one.txt%00.png HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 404 Not Found" },
    { "GET /one.txt HTTP/1.1\\r\\nX-Long: " .. long .. "\\r\\n\\r\\n", "HTTP/1.1 431 Request Header Fields Too Large" },
    { "GET /one.txt HTTP/1.1\\r\\n" .. string.rep("X-Many: 1\\r\\n", 101) .. "\\r\\n",
      "HTTP/1.1 431 Request Header Fields Too Large" },
    { "GET /" .. long .. " HTTP/1.1\\r\\n\\r\\n", "HTTP/1.1 414 URI Too Long" },
    { "POST /one.txt HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n", "HTTP/1.1 405 Method Not Allowed" },
    { "nonsense\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request" },
  }
  local requests = {}
  for i, case in ipairs(cases) do requests[i] = case[1] end
  write_file("raw.py", RAW_CLIENT)
  write_file("requests.txt", table.concat(requests, "\n--\n"))
  local server, port = start_server(#cases)
  local replies = {}
  for line in sh(string.format("python3 raw.py %d < requests.txt", port)):gmatch("[^\n]+") do
    replies[#replies + 1] = line
  end
  for i, case in ipairs(cases) do
    local status, length = (replies[i] or ""):match("^%('(.-)', (%d+)%)$")
    check.eq(status, case[2], "case " .. i .. ": " .. case[1]:sub(1, 60))
    if case[3] then check.eq(tonumber(length), case[3], "case " .. i .. " body") end
  end
  server_ends_well(server)
  os.execute("rm -f secret.txt " .. folder .. "/out.txt " .. folder .. "/in.txt " .. folder .. "/etc && rmdir " ..
    folder .. "/sub")
end

-- curl fetching several URLs in one run reuses one connection for all of
-- them (its -v output says "Re-using existing connection"), bodies intact;
-- plain and over TLS.
function tests.example_server_keeps_connections_for_curl()
  local cases = {
    { "http", "", "" },
    { "https", string.format("'%s' '%s'", cert("localhost.pem"), cert("localhost.key")),
      string.format("--cacert '%s'", cert("ca.pem")) },
  }
  for _, case in ipairs(cases) do
    local scheme, extra, curl_options = case[1], case[2], case[3]
    local server, port = piped_server(string.format("%s 0 1 %s 2>server.err", folder, extra))
    local url = string.format("%s://127.0.0.1:%d/", scheme, port)
    local said = sh(string.format("curl -sv %s -o a.bin %sbig.bin -o b.bin %sone.txt -o c.bin %smissing.txt "
      .. "-o d.bin %sempty.txt 2>&1", curl_options, url, url, url, url))
    local reused = 0
    for _ in said:gmatch("Re%-using existing connection") do reused = reused + 1 end
    check.eq(reused, 3, scheme .. ": curl reuses its connection for the three URLs after the first: "
      .. said:sub(1, 2000))
    check.truthy(read_file("a.bin") == files["big.bin"] and read_file("b.bin") == "x" and read_file("d.bin") == "",
      scheme .. ": every body byte-identical on the kept connection")
    check.eq(read_file("c.bin"), "404 Not Found\n", scheme .. ": a 404 on the kept connection, still kept")
    server_ends_well(server)  -- one connection served
  end
  os.execute("rm -f a.bin b.bin c.bin d.bin")
end

-- Python's http.client on one connection: several requests on it, HEAD and
-- 404 among them, pipelined requests answered in order, "Connection:
-- close" and HTTP/1.0 ending it, and the idle time-out (-t 1) closing a
-- connection that sends nothing.
local KEEP_ALIVE_CLIENT = [==[
import http.client, re, socket, sys, time
port, big = int(sys.argv[1]), open(sys.argv[2], "rb").read()
out = []
def say(*what): out.append(" ".join(str(w) for w in what))

def closed_by_server(sock, within):
    # True once the server closed the connection (recv gives b"") within the time
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False

c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
replies = []
for method, path in [("GET", "/one.txt"), ("HEAD", "/big.bin"), ("GET", "/missing"), ("GET", "/big.bin"),
                     ("GET", "/empty.txt")]:
    c.request(method, path)
    r = c.getresponse()
    body = r.read()
    replies.append("%s:%d:%s" % (path, r.status, "big" if body == big else len(body)))
    if c.sock is None: replies.append("closed")
first_socket = c.sock
say("kept", " ".join(replies), "same-socket" if first_socket is not None else "reconnected")
c.request("GET", "/one.txt", headers={"Connection": "close"})
r = c.getresponse()
say("close", r.status, r.read(), r.getheader("Connection"), "server-closed" if r.will_close else "open")

def complete(reply):
    # how many whole replies (header and Content-Length bytes) the bytes hold
    count = 0
    while b"\r\n\r\n" in reply:
        head, _, rest = reply.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        if len(rest) < length: break
        reply, count = rest[length:], count + 1
    return count

def raw(request, wait):
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(request)
    reply = b""
    while complete(reply) < request.count(b"GET "):
        piece = s.recv(65536)
        if not piece: break
        reply += piece
    return s, reply

# three requests in one send, the last one closing
s, reply = raw(b"GET /one.txt HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\nGET /one.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 5)
statuses = [code.decode() for code in re.findall(rb"HTTP/1\.1 (\d+)", reply)]
say("pipelined", ",".join(statuses), "closed" if closed_by_server(s, 5) else "open")
s.close()

# HTTP/1.0 without keep-alive: closed after the reply; with it: kept
s, reply = raw(b"GET /one.txt HTTP/1.0\r\n\r\n", 5)
say("http1.0", reply.split(b"\r\n")[0].decode(), b"Connection: close" in reply,
    "closed" if closed_by_server(s, 5) else "open")
s.close()
s, reply = raw(b"GET /one.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 5)
say("http1.0-keep", reply.split(b"\r\n")[0].decode(), b"Connection: keep-alive" in reply,
    "closed" if closed_by_server(s, 0.5) else "open")
s.close()

# the idle time-out: a kept connection that sends nothing is closed after
# about a second (-t 1), not before half a second
s, reply = raw(b"GET /one.txt HTTP/1.1\r\n\r\n", 5)
start = time.monotonic()
early = closed_by_server(s, 0.5)
late = early or closed_by_server(s, 5)
say("idle", "early" if early else "closed" if late else "open", "%.1f" % (time.monotonic() - start))
s.close()
print("\n".join(out))
]==]

function tests.example_server_keeps_connections_until_close_http1_0_or_the_idle_time_out()
  write_file("keep.py", KEEP_ALIVE_CLIENT)
  local server, port = piped_server(string.format("-t 1 %s 0 5 2>server.err", folder))
  local said = sh(string.format("/usr/bin/python3 keep.py %d %s/big.bin", port, folder))
  local lines = {}
  for key, rest in said:gmatch("(%S+) ([^\n]*)") do lines[key] = rest end
  check.eq(lines.kept, "/one.txt:200:1 /big.bin:200:0 /missing:404:14 /big.bin:200:big /empty.txt:200:0 same-socket",
    "five requests on one connection: " .. said)
  check.eq(lines.close, "200 b'x' close server-closed", "Connection: close ends the connection: " .. said)
  check.eq(lines.pipelined, "200,404,200 closed", "pipelined requests answered in order: " .. said)
  check.eq(lines["http1.0"], "HTTP/1.1 200 OK True closed", "HTTP/1.0 closes: " .. said)
  check.eq(lines["http1.0-keep"], "HTTP/1.1 200 OK True open", "HTTP/1.0 with keep-alive is kept: " .. said)
  local how, after = (lines.idle or ""):match("^(%S+) (%S+)$")
  check.eq(how, "closed", "the idle time-out closes a quiet connection: " .. said)
  check.truthy(tonumber(after or "") and tonumber(after) < 3, "after about the time-out: " .. said)
  server_ends_well(server)
end

-- Starts examples/http_server.lua on the folder in the background, serving
-- for ever, with room for a few thousand descriptors; answers its pid and
-- port. Its errors go to server.err.
-- The server's limit of open files, above what its stream table needs.
-- Wine keeps about four Unix files per Windows socket (Windows itself has
-- no such limit): 1,100 connections there take some 4,100 files.
local FILE_LIMIT = check.windows and 16384 or 4096

local function background_server()
  os.remove("server.port")
  local pid = sh(string.format("ulimit -n %d 2>/dev/null; '%s' '%s' %s >server.port 2>server.err & echo $!",
    FILE_LIMIT, uvo_host, examples .. "http_server.lua", folder)):match("%d+")
  running[pid] = true
  local port
  for _ = 1, 100 do
    port = tonumber((read_file("server.port") or ""):match("listening on (%d+)"))
    if port then break end
    uvo.delay(6)
  end
  check.truthy(port, "the server tells its port: " .. (read_file("server.err") or ""))
  return pid, port
end

local function still_running(pid)
  return sh("kill -0 " .. pid .. " 2>/dev/null && echo alive") == "alive\n"
end

-- While four Python clients GET /race/sub/passwd 2,000 times, a thread
-- swaps a part of that path for a link and back (renames, as an attacker
-- with a writable folder would): the folder race/sub for a link to /etc,
-- or the file race/sub/passwd for a link to /etc/passwd. Every answer is
-- the harmless file, a 404 or a dropped connection, never /etc/passwd.
local RACE_CLIENTS = [==[
import http.client, os, sys, threading, time
port, race, rounds, part = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sub = os.path.join(race, "sub")
swapped, target = (sub, "/etc") if part == "folder" else (os.path.join(sub, "passwd"), "/etc/passwd")
kept = swapped + ".kept"
stop, swaps = [False], [0]
def swap():
    while not stop[0]:
        os.rename(swapped, kept)
        os.symlink(target, swapped)
        time.sleep(0.0002)
        os.unlink(swapped)
        os.rename(kept, swapped)
        swaps[0] += 1
        time.sleep(0.0002)
counts = {"harmless": 0, "404": 0, "dropped": 0, "leaked": 0, "other": 0}
lock = threading.Lock()
def get(n):
    for _ in range(n):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            c.request("GET", "/race/sub/passwd")
            r = c.getresponse()
            body = r.read()
            c.close()
            key = ("leaked" if b"root:" in body else "harmless" if r.status == 200 and body == b"harmless\n"
                   else "404" if r.status == 404 else "other")
        except (http.client.HTTPException, ConnectionError):
            key = "dropped"
        with lock:
            counts[key] += 1
swapper = threading.Thread(target=swap)
swapper.start()
clients = [threading.Thread(target=get, args=(rounds // 4,)) for _ in range(4)]
for t in clients: t.start()
for t in clients: t.join()
stop[0] = True
swapper.join()
print(" ".join("%s=%d" % item for item in counts.items()), "swaps=%d" % swaps[0])
]==]

-- Not under Wine: the file swapped for a link. Wine 8 shows a Linux link
-- to a file through no Windows call (handles and folder entries give the
-- target's attributes and id; FILE_OPEN_REPARSE_POINT is not honoured):
-- only the path Wine gives for an opened file (resolved as it opens it)
-- tells one, and a swap back and forth around that open passes (measured:
-- 1 of 8,000 GETs, some 60,000 swaps). Windows itself opens the link as a
-- link there and refuses it. See docs/porting.md.
function tests.example_server_never_serves_outside_its_folder_while_the_folder_changes()
  local parts = check.windows and { "folder" } or { "folder", "file" }
  if check.windows then print("not under Wine: the file race/sub/passwd swapped for a link (see the test)") end
  os.execute("mkdir -p " .. folder .. "/race/sub && printf 'harmless\\n' > " .. folder .. "/race/sub/passwd")
  write_file("race.py", RACE_CLIENTS)
  local pid, port = background_server()
  for _, part in ipairs(parts) do
    local said = sh(string.format("/usr/bin/python3 race.py %d %s/race 2000 %s", port, folder, part))
    local counts = {}
    for key, n in said:gmatch("(%w+)=(%d+)") do counts[key] = tonumber(n) end
    check.eq(counts.leaked, 0, part .. ": /etc/passwd never comes back: " .. said)
    check.eq(counts.other, 0, part .. ": every answer is one of the three: " .. said)
    check.truthy((counts.harmless or 0) > 0 and (counts["404"] or 0) + (counts.dropped or 0) > 0,
      part .. ": the race ran both ways: " .. said)
  end
  check.truthy(still_running(pid), "the server still serves")
  stop(pid)
  os.execute("rm -rf " .. folder .. "/race")
end

-- 1,100 idle connections (Python's socket module) fill the server's stream
-- table: meanwhile every GET is answered at once (503, or its connection
-- closed), and once they go the server serves again: it never leaves its
-- port without a listening stream, nor ends.
local IDLE_CLIENTS = [==[
import http.client, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
idle = []
for _ in range(count):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError:
        pass
def get():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        c.request("GET", "/one.txt")
        r = c.getresponse()
        body = r.read()
        c.close()
        return "200" if r.status == 200 and body == b"x" else str(r.status)
    except (http.client.HTTPException, ConnectionError):
        return "dropped"
    except OSError as e:
        return type(e).__name__
during = [get() for _ in range(20)]
for s in idle: s.close()
after = "none"
for _ in range(300):  # the server's processes see 1,100 closes; slow when loaded
    after = get()
    if after == "200": break
    time.sleep(0.1)
print("connected=%d" % len(idle), "during=" + ",".join(sorted(set(during))), "after=" + after)
]==]

function tests.example_server_keeps_serving_when_its_stream_table_fills()
  write_file("idle.py", IDLE_CLIENTS)
  local pid, port = background_server()
  local said = sh(string.format("ulimit -n 4096 2>/dev/null; /usr/bin/python3 idle.py %d 1100", port))
  check.eq(said:match("connected=(%d+)"), "1100", "the idle connections were made: " .. said)
  for answer in (said:match("during=(%S*)") or ""):gmatch("[^,]+") do
    check.truthy(answer == "503" or answer == "dropped" or answer == "200", "answered at once while full: " .. said)
  end
  check.eq(said:match("after=(%S+)"), "200", "served again once they went: " .. said)
  check.truthy(still_running(pid), "the server did not end: " .. (read_file("server.err") or ""))
  stop(pid)
end

-- Returns once a server accepts connections on the port (10 s at most).
local function until_listening(port)
  for _ = 1, 100 do
    local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    local up = s > 0 and UVO_StreamWaitState(s, 8, 1) == 8
    if s > 0 then UVO_StreamRelease(s, 0) end
    if up then break end
    uvo.delay(6)
  end
end

-- Python's http.server on a free port serving the folder, plain or wrapped
-- in ssl with the certificate and key given; answers its pid and port once
-- it accepts connections.
local function python_server(certificate, key)
  local port = net.free_port()
  local script = [[
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
]]
  local pid = sh(string.format("python3 -c '%s' %d %s %s >/dev/null 2>&1 & echo $!", script, port, folder,
    certificate and string.format("'%s' '%s'", certificate, key) or "")):match("%d+")
  running[pid] = true
  until_listening(port)
  return pid, port
end

local function get(environment, url)
  return os.execute(string.format("%s '%s' '%s' %s fetched.bin >/dev/null 2>&1", environment, uvo_host,
    examples .. "http_get.lua", url))
end

local function example_client_fetches(scheme, certificate, key)
  local pid, port = python_server(certificate, key)
  for name, bytes in pairs(files) do
    check.truthy(get("", string.format("%s://127.0.0.1:%d/%s", scheme, port, name)), scheme .. " fetch " .. name)
    check.truthy(read_file("fetched.bin") == bytes, scheme .. " " .. name .. " byte-identical")
  end
  check.truthy(not get("", string.format("%s://127.0.0.1:%d/missing", scheme, port)),
    "a missing file is no success")
  if scheme == "https" then
    -- verification stays on: a trust store without the test authority
    -- refuses the server
    local said = sh(string.format("SSL_CERT_FILE='%s' '%s' '%s' https://127.0.0.1:%d/one.txt fetched.bin 2>&1; echo $?",
      cert("selfsigned.pem"), uvo_host, examples .. "http_get.lua", port))
    check.truthy(said:find("certificate verify failed", 1, true) and said:match("(%d+)%s*$") == "1",
      "an untrusted server is refused: " .. said)
  end
  stop(pid)
  os.remove("fetched.bin")
end

function tests.example_client_fetches_files_from_python_http_server()
  example_client_fetches("http")
end

function tests.example_client_fetches_files_from_python_https_server()
  example_client_fetches("https", cert("localhost.pem"), cert("localhost.key"))
end

-- A Python server that frames its replies itself: /chunked/NAME sends the
-- file in chunks of varied sizes (upper- and lower-case hex, an extension)
-- and a trailer; the other paths send framing the client cannot read.
local CHUNKED_SERVER = [==[
import http.server, os, sys
folder = sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def head(self, *fields):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n" + b"".join(f.encode() + b"\r\n" for f in fields) + b"\r\n")
    def do_GET(self):
        self.close_connection = True
        kind, _, name = self.path.lstrip("/").partition("/")
        if kind == "chunked":
            body = open(os.path.join(folder, name), "rb").read()
            self.head("Transfer-Encoding: chunked", "Trailer: X-Sum")
            sizes, pos, i = [1, 7, 4096, 65536, 300000], 0, 0
            while pos < len(body):
                piece = body[pos:pos + sizes[i % len(sizes)]]
                size = (b"%X" if i % 2 else b"%x") % len(piece)
                self.wfile.write(size + (b";name=value" if i == 1 else b"") + b"\r\n" + piece + b"\r\n")
                pos, i = pos + len(piece), i + 1
            self.wfile.write(b"0\r\nX-Sum: %d\r\n\r\n" % (sum(body) % 65536))
        elif kind == "gzip":
            self.head("Transfer-Encoding: gzip, chunked")
            self.wfile.write(b"3\r\nabc\r\n0\r\n\r\n")
        elif kind == "badsize":
            self.head("Transfer-Encoding: chunked")
            self.wfile.write(b"zz\r\nabc\r\n0\r\n\r\n")
        elif kind == "noend":
            self.head("Transfer-Encoding: chunked")
            self.wfile.write(b"3\r\nabcdef\r\n0\r\n\r\n")
        elif kind == "cut":
            self.head("Transfer-Encoding: chunked")
            self.wfile.write(b"100\r\n" + b"x" * 10)
        elif kind == "notrailer":
            self.head("Transfer-Encoding: chunked")
            self.wfile.write(b"3\r\nabc\r\n0\r\n")
        elif kind == "lengths":
            self.head("Content-Length: 5", "Content-Length: 6")
            self.wfile.write(b"abcdef")
        elif kind == "short":
            self.head("Content-Length: 10")
            self.wfile.write(b"abc")
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
]==]

-- Nothing listens on the port: the client says the connect was refused and
-- ends at once (the wait for the connection ends with the refusal), plain
-- or over TLS.
function tests.example_client_reports_a_refused_connect_at_once()
  local port = net.free_port()
  for _, scheme in ipairs { "http", "https" } do
    local said = sh(string.format("timeout 5 '%s' '%s' %s://127.0.0.1:%d/one.txt fetched.bin 2>&1; echo \"exit $?\"",
      uvo_host, examples .. "http_get.lua", scheme, port))
    check.eq(said:match("exit (%d+)%s*$"), "1", scheme .. ": a failure, before the time-out: " .. said)
    check.truthy(said:find("cannot connect to 127.0.0.1:" .. port .. ": connection refused", 1, true),
      scheme .. ": says why: " .. said)
  end
  os.remove("fetched.bin")
end

function tests.example_client_decodes_chunked_replies_and_refuses_unreadable_framing()
  write_file("chunked_server.py", CHUNKED_SERVER)
  local port = net.free_port()
  local pid = sh(string.format("python3 chunked_server.py %d %s >/dev/null 2>&1 & echo $!", port, folder)):match("%d+")
  running[pid] = true
  until_listening(port)
  local function fetch(what)
    local said = sh(string.format("'%s' '%s' http://127.0.0.1:%d/%s fetched.bin 2>&1; echo \"exit $?\"", uvo_host,
      examples .. "http_get.lua", port, what))
    return said, said:match("exit (%d+)%s*$")
  end
  for name, bytes in pairs(files) do
    local said, code = fetch("chunked/" .. name)
    check.eq(code, "0", "chunked " .. name .. ": " .. said)
    check.truthy(read_file("fetched.bin") == bytes, "chunked " .. name .. " decoded byte-identical")
    local sum = 0
    for i = 1, #bytes do sum = sum + bytes:byte(i) end
    check.truthy(said:find("trailer: x-sum: " .. sum % 65536, 1, true), "trailer of " .. name .. ": " .. said)
  end
  for _, what in ipairs { "gzip", "badsize", "noend", "cut", "notrailer", "lengths", "short" } do
    local said, code = fetch(what .. "/x")
    check.eq(code, "1", what .. " framing is no success: " .. said)
  end
  stop(pid)
  os.remove("fetched.bin")
end

-- Each test stops what it left running, whether it passed or failed.
for name, test in pairs(tests) do
  tests[name] = function()
    local passed, failure = xpcall(test, debug.traceback)
    for pid in pairs(running) do stop(pid) end
    if not passed then error(failure, 0) end
  end
end

check.run(tests, "HTTP example tests")
os.execute("rm -rf " .. folder)
