-- Trust that could stop the host: the file given to UVO_TLSSetTrust
-- replaced by a FIFO afterwards, and FIFOs under an authority's hash name
-- in the trusted folder. No trust file is opened in a way that waits, so
-- a connect and the handshake's polls answer at once and another host
-- process keeps its turns meanwhile. A watchdog writes into each FIFO
-- after 8 s: a read that waited on one would be freed then and show as a
-- wait of 8 s, instead of hanging the test.
local check = require "check"
local cert = require "certificates"
local shell = require "shell"

local TLS = 0x800
local PEER = "python3 '" .. os.getenv("UVO_SOURCE_DIR") .. "/tests/support/tls_peer.py'"

-- Wall-clock seconds.
local function now()
  local p = assert(io.popen("date +%s.%N"))
  local t = tonumber(p:read("l"))
  p:close()
  return t
end

-- A host process that counts its turns (a tick's delay each) until stopped.
local function ticker()
  local t = { ticks = 0, running = true }
  t.process = uvo.spawn(function()
    while t.running do
      t.ticks = t.ticks + 1
      uvo.delay(1)
    end
  end)
  function t.stop()
    t.running = false
    uvo.join(t.process)
    return t.ticks
  end
  return t
end

-- Writes into the FIFO after 8 s, again and again for 12 s (OpenSSL may
-- open it once per look-up); gives back a function that stops it.
local function watchdog(fifo)
  local p = assert(io.popen("(sleep 8; exec timeout 12 sh -c 'while :; do echo x > \"" .. fifo ..
    "\"; done') > /dev/null 2>&1 & echo $!"))
  local pid = p:read("l")
  p:close()
  return function() os.execute("kill " .. pid .. " 2> /dev/null") end
end

-- The other process had its turns all along: at least a quarter of the
-- ticks the time allowed (a poll that waited on a FIFO stops every process,
-- so its ticks would fall far behind).
local function kept_turns(what, ticks, elapsed)
  check.truthy(ticks >= elapsed * 15,
    string.format("%s: the other process kept its turns (%d ticks in %.2f s)", what, ticks, elapsed))
end

local tests = {}

function tests.a_trust_file_replaced_by_a_fifo_fails_the_connect_at_once()
  os.execute("rm -rf trust-file && mkdir trust-file")
  os.execute("cp " .. cert("ca.pem") .. " trust-file/ca.pem")
  check.eq(UVO_TLSSetTrust("trust-file/ca.pem", ""), 0, "trust set")
  check.truthy(os.execute("mkfifo trust-file/fifo && mv trust-file/fifo trust-file/ca.pem"), "FIFO in its place")
  local stop = watchdog("trust-file/ca.pem")
  local t = ticker()
  local t0 = now()
  local c = UVO_StreamConnect("localhost", 443, 0, TLS, 0, 0, 0)
  local answered = now() - t0
  uvo.delay(30)
  local ticks, elapsed = t.stop(), now() - t0
  stop()
  check.eq(c, 0, "no trust could be read: no stream")
  check.truthy(answered < 4, string.format("the connect answered at once (%.1f s)", answered))
  kept_turns("connect", ticks, elapsed)
  check.eq(UVO_TLSSetTrust("trust-file/ca.pem", ""), -3, "a FIFO is refused as trust")
  check.eq(UVO_TLSSetTrust("", ""), 0, "back to the defaults")
  os.execute("rm -rf trust-file")
end

-- OpenSSL's lookup reads <hash>.0, .1, ... of the folder when it looks for
-- the authority: a FIFO under that name is passed over, and an authority
-- behind it still counts.
function tests.fifos_in_the_trusted_folder_are_passed_over()
  local hash = shell("openssl x509 -hash -noout -in " .. cert("ca.pem")):match("%x+")
  check.truthy(hash, "the authority's hash")
  for _, case in ipairs {
    { "a FIFO, then the authority", true, 8 },
    { "a FIFO alone", false, 20 },
  } do
    local what, authority, wanted = case[1], case[2], case[3]
    check.no_leak(what, function()
      os.execute("rm -rf hashed && mkdir hashed")
      check.truthy(os.execute("mkfifo hashed/" .. hash .. ".0"), what .. ": FIFO")
      if authority then os.execute("cp " .. cert("ca.pem") .. " hashed/" .. hash .. ".1") end
      check.eq(UVO_TLSSetTrust("", "hashed"), 0, what .. ": trust set")
      local peer = assert(io.popen(PEER .. " server " .. cert("localhost.pem") .. " " .. cert("localhost.key")))
      local port = tonumber(peer:read("l"))
      local stop = watchdog("hashed/" .. hash .. ".0")
      local t = ticker()
      local t0 = now()
      local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
      check.truthy(c > 0, what .. ": connect")
      local state = UVO_StreamWaitState(c, 8, 10)
      local handshake = now() - t0
      uvo.delay(30)
      local ticks, elapsed = t.stop(), now() - t0
      stop()
      check.eq(state, wanted, what .. ": the handshake")
      check.truthy(handshake < 4, string.format("%s: no poll waited on the FIFO (%.1f s)", what, handshake))
      kept_turns(what, ticks, elapsed)
      if not authority then
        local _, text = UVO_TLSErrorText(c, "")
        check.truthy(text:find("unable to get local issuer certificate", 1, true), what .. ": " .. text)
      end
      check.eq(UVO_StreamRelease(c, 0), 0, what .. ": released")
      peer:close()
      check.eq(UVO_TLSSetTrust("", ""), 0, what .. ": back to the defaults")
    end)
  end
  os.execute("rm -rf hashed")
end

check.run(tests, "TLS trust tests")
