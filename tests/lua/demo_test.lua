-- The README's main job: examples/demo.lua runs to the end and shows both
-- exchanges, the plain one and the verified TLS round trip, with the digests
-- of what each side received.
local check = require "check"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"

local function md5(bytes)
  local d = UVO_DigestOpen(5)
  UVO_DigestAddText(d, bytes, 1)
  return UVO_DigestClose(d, 1)
end

local tests = {}

function tests.demo_runs_the_plain_and_the_tls_round_trip()
  local p = assert(io.popen(string.format("'%s' '%s' 2>&1", uvo_host, here .. "../../examples/demo.lua")))
  local out = p:read("a")
  local ok = p:close()
  check.truthy(ok, "the demo ends with success:\n" .. out)
  check.truthy(out:find('server answered "HOW MANY LINES?"', 1, true), "the plain exchange")
  local protocol, cipher, bits = out:match("TLS: protocol (TLSv1%.[23]), cipher (%S+) %((%d+) bits%), server /CN=UVO demo")
  check.truthy(protocol, "the TLS protocol and the verified server's subject")
  check.truthy(cipher and cipher ~= "", "the cipher")
  check.truthy(tonumber(bits or 0) >= 128, "the cipher's strength")
  local sent = { "a line under TLS", "verified against the demo's own certificate", "BYE" }
  check.eq(out:match("TLS server received 3 lines, MD5 (%x+)"), md5(table.concat(sent, "\n")), "server digest")
  check.eq(out:match("TLS client received 2 lines, MD5 (%x+)"),
    md5(sent[1]:reverse() .. "\n" .. sent[2]:reverse()), "client digest")
  check.truthy(out:find("host objects alive at the end: 0 handles, 0 texts, 0 pictures", 1, true), "nothing leaks")
end

check.run(tests, "demo tests")
