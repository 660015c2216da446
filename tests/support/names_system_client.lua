-- Run by net_names_system_test.lua inside a private mount and network
-- namespace whose /etc/resolv.conf and /etc/hosts are the test's own:
-- uvo-host names_system_client.lua MODE NAME...
--   answers: prints "addresses NAME: A B ..." (UVO_NameToAddresses, both
--            families) for each name, then "own: ADDRESS" (UVO_NameToAddress
--            of the search-domain name "web") and "connect: STATE REASON"
--   hosts PATH: "before: A", then PATH (the file mounted on /etc/hosts) is
--            rewritten, "after: A" (UVO_NameToAddress of both.test)
--   reverse ADDRESS...: "name ADDRESS: NAME SECONDS" (UVO_AddressTextToName,
--            a name required) for each address
--   dead:    each name command against the silent server of resolv.conf:
--            "dead COMMAND: RESULT SECONDS GAP_MS"
local mode = arg[1]

local function with_ticker(fn)
  local ticker = { run = true, gap = 0 }
  local p = uvo.spawn(function()
    local last = uvo.now()
    while ticker.run do
      uvo.delay(6)
      local t = uvo.now()
      ticker.gap = math.max(ticker.gap, t - last)
      last = t
    end
  end)
  uvo.yield()
  local t0 = uvo.now()
  local result = fn()
  local elapsed = uvo.now() - t0
  ticker.run = false
  uvo.join(p)
  return result, elapsed, ticker.gap
end

if mode == "answers" then
  for i = 2, #arg do
    local n, list = UVO_NameToAddresses(arg[i], uvo.text_array {}, 0)
    local shown = {}
    for k = 1, n do shown[k] = list[k] end
    print(string.format("addresses %s: %s", arg[i], table.concat(shown, " ")))
  end
  print(string.format("own: %d", UVO_NameToAddress("web")))
  local s = UVO_StreamConnect("nothere.uvo.test", 80, 0, 0, 0, 0, 0)
  print(string.format("connect: %d %d", UVO_StreamWaitState(s, 8, 5), UVO_StreamStatus(s, 1)))
elseif mode == "reverse" then
  for i = 2, #arg do
    local t0 = uvo.now()
    local name = UVO_AddressTextToName(arg[i], 1)
    print(string.format("name %s: %s %.1f", arg[i], name, uvo.now() - t0))
  end
elseif mode == "hosts" then
  print(string.format("before: %d", UVO_NameToAddress("both.test")))
  local f = assert(io.open(arg[2], "w"))
  f:write("127.0.0.1 localhost\n192.0.2.79 both.test\n")
  f:close()
  print(string.format("after: %d", UVO_NameToAddress("both.test")))
elseif mode == "dead" then
  local commands = {
    UVO_NameToAddress = function() return UVO_NameToAddress("slow.uvo.test") end,
    UVO_AddressToName = function() return "[" .. UVO_AddressToName(0xC0000263, 1) .. "]" end,
    UVO_NameToMX = function() return (UVO_NameToMX("slow.uvo.test", uvo.longint_array {}, uvo.text_array {}, "")) end,
    UVO_StreamConnect = function()
      local s = UVO_StreamConnect("slow.uvo.test", 80, 0, 0, 0, 0, 0)
      return UVO_StreamWaitState(s, 8, 10) .. "/" .. UVO_StreamStatus(s, 1)
    end,
  }
  for _, name in ipairs({ "UVO_NameToAddress", "UVO_AddressToName", "UVO_NameToMX", "UVO_StreamConnect" }) do
    local result, elapsed, gap = with_ticker(commands[name])
    print(string.format("dead %s: %s %.3f %.0f", name, tostring(result), elapsed, gap * 1000))
  end
end
