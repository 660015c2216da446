-- HTTPS connects per second: N sequential connect + GET + release from UVO
-- against curl doing the same N requests in one process, to one nginx on
-- loopback, in the same run, in rounds that take turns.
--
-- Trust: a bundle of the system's authorities (ca-certificates.crt) with
-- the test authority added, named by UVO_TLSSetTrust for UVO and --cacert for
-- curl, so that each side loads a store the size of the system's.
--
-- Two arrangements:
-- - "full handshakes": UVO's session cache off, curl --no-sessionid.
-- - "session cache": both as they come (UVO's cache on, curl's own cache).
-- Every request asks "Connection: close", so every request is a new
-- connection on both sides.
--
--   build/normal/bin/uvo-host bench/https_client_bench.lua [requests [rounds]]
local requests = tonumber(arg[1] or "200")
local rounds = tonumber(arg[2] or "3")
local LOOPBACK = 0x7F000001
local TLS = 0x800

local here = (arg[0]:match("^(.*)/") or ".") .. "/"
local work = os.tmpname()
os.remove(work)
local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end
assert(os.execute(here .. "../tests/support/make_test_certificates.sh " .. work .. " >/dev/null"), "certificates")
local system = "/etc/ssl/certs/ca-certificates.crt"
local bundle = work .. "/bundle.pem"
assert(os.execute("cat " .. system .. " " .. work .. "/ca.pem > " .. bundle), "trust bundle")

assert(UVO_TLSSetTrust(bundle, "") == 0, "trust")

local function free_port()
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  local _, _, _, port = UVO_StreamAddresses(l)
  UVO_StreamRelease(l, 0)
  return port & 0xFFFF
end

-- nginx in the foreground, one worker, its files in the work folder.
local port = free_port()
local conf = io.open(work .. "/nginx.conf", "w")
conf:write(string.format([[
daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s/localhost.pem; ssl_certificate_key %s/localhost.key;
    location / { return 200 "hello\n"; }
  }
}
]], work, work, work, work, work, work, work, port, work, work))
conf:close()
local nginx = assert(io.popen("echo $$; exec nginx -p " .. work .. " -e " .. work .. "/error.log -c " .. work ..
  "/nginx.conf 2>&1"))
local nginx_pid = nginx:read("l")

local function now() return tonumber(sh("date +%s.%N")) end

-- One request: connect, GET, the whole answer, release.
local function uvo_request()
  local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  assert(UVO_StreamWaitState(s, 8, 10) == 8, "connected to nginx")
  UVO_StreamSendText(s, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 0, 0)
  local _, text = UVO_StreamReceiveText(s, "", 0, 0, 0, "hello\n", 600)
  assert(text:find("^HTTP/1.1 200"), "answer: " .. text)
  UVO_StreamRelease(s, 0)
end

for _ = 1, 50 do
  if os.execute("curl -s -o /dev/null --cacert " .. bundle .. " https://localhost:" .. port .. "/") then break end
  os.execute("sleep 0.1")
end

local urls = work .. "/urls.txt"
local list = io.open(urls, "w")
for _ = 1, requests do list:write("url = \"https://localhost:" .. port .. "/\"\noutput = \"/dev/null\"\n") end
list:close()

local function curl_seconds(options)
  local started = now()
  assert(os.execute("curl -s --parallel-max 1 -H 'Connection: close' --cacert " .. bundle .. " " .. options ..
    " -K " .. urls), "curl")
  return now() - started
end

local function uvo_seconds(cache)
  UVO_TLSSetSessionCache(0)
  UVO_TLSSetSessionCache(cache)
  local started = now()
  for _ = 1, requests do uvo_request() end
  return now() - started
end

local best = {}
for round = 1, rounds do
  for _, arrangement in ipairs { { "full handshakes", 0, "--no-sessionid" }, { "session cache", 1, "" } } do
    local name, cache, options = arrangement[1], arrangement[2], arrangement[3]
    local u = uvo_seconds(cache)
    local c = curl_seconds(options)
    print(string.format("round %d %s: UVO %.1f ms/request, curl %.1f ms/request, ratio %.2f", round, name,
      1000 * u / requests, 1000 * c / requests, c / u))
    best[name] = best[name] or {}
    table.insert(best[name], c / u)
  end
end
for _, name in ipairs { "full handshakes", "session cache" } do
  table.sort(best[name])
  print(string.format("RATIO\thttps_client\t%d sequential HTTPS connect+GET, %s\tcurl\t%.2f", requests, name,
    best[name][(#best[name] + 1) // 2]))
end
os.execute("kill " .. nginx_pid)
nginx:close()
if not os.getenv("HTTPS_BENCH_KEEP") then os.execute("rm -rf " .. work) end
