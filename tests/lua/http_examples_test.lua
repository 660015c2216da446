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

local certs = os.getenv("UVO_TEST_CERTIFICATES")
assert(os.execute(os.getenv("UVO_SOURCE_DIR") .. "/tests/support/make_test_certificates.sh " .. certs),
  "certificates made")
local function cert(name) return certs .. "/" .. name end

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local examples = here .. "../../examples/"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end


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

-- curl against examples/http_server.lua; extra: the server's certificate
-- and key arguments, curl_options: how curl reaches it.
local function curl_fetches(scheme, extra, curl_options)
  local requests = { "big.bin", "one.txt", "empty.txt", "missing.txt", "../escape.txt" }
  local server = assert(io.popen(string.format("'%s' '%s' %s 0 %d %s", uvo_host, examples .. "http_server.lua",
    folder, #requests, extra)))
  local port = tonumber((server:read("l") or ""):match("listening on (%d+)"))
  check.truthy(port, "the server tells its port")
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
  server:close()
  os.remove("got.bin")
end

function tests.curl_fetches_files_from_the_example_server()
  curl_fetches("http", "", "")
end

function tests.curl_fetches_files_from_the_example_server_over_tls()
  curl_fetches("https", string.format("'%s' '%s'", cert("localhost.pem"), cert("localhost.key")),
    string.format("--cacert '%s'", cert("ca.pem")))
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
  -- wait until it listens
  for _ = 1, 100 do
    local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    local up = s > 0 and UVO_StreamWaitState(s, 8, 1) == 8
    if s > 0 then UVO_StreamRelease(s, 0) end
    if up then break end
    uvo.delay(6)
  end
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
  os.execute("kill " .. pid)
  os.remove("fetched.bin")
end

function tests.example_client_fetches_files_from_python_http_server()
  example_client_fetches("http")
end

function tests.example_client_fetches_files_from_python_https_server()
  example_client_fetches("https", cert("localhost.pem"), cert("localhost.key"))
end

check.run(tests, "HTTP example tests")
os.execute("rm -rf " .. folder)
