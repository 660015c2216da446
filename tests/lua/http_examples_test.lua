-- The two HTTP examples against peers the project did not write: curl
-- fetches files from examples/http_server.lua, and examples/http_get.lua
-- fetches files from Python's http.server; every body byte-identical.
local check = require "check"
local net = require "net"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local examples = here .. "../../examples/"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local bytes = f:read("a")
  f:close()
  return bytes
end

local folder = "www"
os.execute("rm -rf " .. folder .. " && mkdir -p " .. folder)
local files = {
  ["empty.txt"] = "",
  ["one.txt"] = "x",
  ["big.bin"] = sh("head -c 5000000 /dev/urandom"),
}
for name, bytes in pairs(files) do
  local f = assert(io.open(folder .. "/" .. name, "wb"))
  f:write(bytes)
  f:close()
end

local tests = {}

function tests.curl_fetches_files_from_the_example_server()
  local requests = { "big.bin", "one.txt", "empty.txt", "missing.txt", "../escape.txt" }
  local server = assert(io.popen(string.format("'%s' '%s' %s 0 %d", uvo_host, examples .. "http_server.lua",
    folder, #requests)))
  local port = tonumber((server:read("l") or ""):match("listening on (%d+)"))
  check.truthy(port, "the server tells its port")
  local long = string.rep("a", 5000)
  for _, name in ipairs(requests) do
    local status = sh(string.format("curl -s --path-as-is -o got.bin -w '%%{http_code}' -H 'X-Long: %s' "
      .. "http://127.0.0.1:%d/%s", long, port, name))
    if files[name] then
      check.eq(status, "200", name)
      check.truthy(read_file("got.bin") == files[name], name .. " byte-identical")
    else
      check.eq(status, "404", name)
    end
  end
  server:close()
  os.remove("got.bin")
end

function tests.example_client_fetches_files_from_python_http_server()
  local port = net.free_port()
  local pid = sh(string.format("python3 -m http.server %d --bind 127.0.0.1 --directory %s >/dev/null 2>&1 & echo $!",
    port, folder)):match("%d+")
  -- wait until it listens
  for _ = 1, 100 do
    local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    local up = s > 0 and UVO_StreamWaitState(s, 8, 1) == 8
    if s > 0 then UVO_StreamRelease(s, 0) end
    if up then break end
    uvo.delay(6)
  end
  for name, bytes in pairs(files) do
    local ok = os.execute(string.format("'%s' '%s' http://127.0.0.1:%d/%s fetched.bin >/dev/null", uvo_host,
      examples .. "http_get.lua", port, name))
    check.truthy(ok, "fetch " .. name)
    check.truthy(read_file("fetched.bin") == bytes, name .. " byte-identical")
  end
  local ok = os.execute(string.format("'%s' '%s' http://127.0.0.1:%d/missing fetched.bin >/dev/null", uvo_host,
    examples .. "http_get.lua", port))
  check.truthy(not ok, "a missing file is no success")
  os.execute("kill " .. pid)
  os.remove("fetched.bin")
end

check.run(tests, "HTTP example tests")
os.execute("rm -rf " .. folder)
