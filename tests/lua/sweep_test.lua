-- Every command of the description file, called with arguments of the right
-- types holding empty, zero, negative and extreme values, and then with
-- random mixtures of them: each call must return, leave no host object
-- behind and misuse none. The network state is reset after every call so
-- that no handle a call opened is valid for the next one.
local check = require "check"
local sh = require "shell"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"

local png = "\137PNG\r\n\26\n\0\0\0\13IHDR\0\0\0\5\0\0\0\7\8\6\0\0\0"

local pools = {
  longint = { 0, -1, 2147483647, -2147483648, 1, 8, 255, 65536 },
  integer = { 0, -1, 32767, -32768, 1, 80 },
  time = { 0, -1, 2147483647, -2147483648, 86399, 86400 },
  boolean = { false, true },
  text = { "", "\0abc", string.rep("A", 70000), "/nonexistent-dir/é/€", "\255\254 invalid", "@", "𝄞&<>%+=\r\n" },
  blob = { nil, "", "\0\1\2\255", string.rep("\0", 100000), "abc=" },
  picture = { nil, { { type = ".png;image/png", data = png } }, { { type = ".bmp;image/bmp", data = "abc" } },
              { { type = "", data = "" } } },
  date = { { day = 0, month = 0, year = 0 }, { day = -1, month = -1, year = -1 },
           { day = 31, month = 12, year = 32767 }, { day = 29, month = 2, year = 2001 } },
}

local function arrays(kind)
  local make = {
    longint = function(t) return uvo.longint_array(t) end,
    integer = function(t) return uvo.integer_array(t) end,
    text = function(t) return uvo.text_array(t) end,
    real = function(t) return uvo.real_array(t) end,
  }
  local values = {
    longint = { -1, 0, 2147483647, -2147483648, 1 },
    integer = { -1, 0, 32767, -32768 },
    text = { "", "x", string.rep("y", 1000) },
    real = { 1.5, -0.0, 1e308 },
  }
  local pool = { make[kind]({}), make[kind](values[kind]) }
  -- The wrong kinds of array too.
  for other, f in pairs(make) do
    if other ~= kind then pool[#pool + 1] = f(values[other]) end
  end
  return pool
end
pools.longint_array = arrays("longint")
pools.integer_array = arrays("integer")
pools.text_array = arrays("text")
pools.real_array = arrays("real")
pools.number_array = arrays("longint")

local function value(kind, i)
  local pool = pools[kind]
  assert(pool, "no values for type " .. kind)
  local n = math.max(#pool, 1)
  -- nil entries count: the BLOB and picture pools start with "none".
  if kind == "blob" then n = 5 elseif kind == "picture" then n = 4 end
  return pool[(i - 1) % n + 1]
end

-- Names go to a DNS server on loopback (dnsmasq serving the test zone
-- uvo.test alone: every other name and address is refused at once), never
-- to the machine's: the sweep stays on loopback and does not wait for a
-- time-out. A port nobody serves would not do everywhere: Linux and Windows
-- report the refused datagram to the resolver's socket, Wine does not (it
-- keeps the error where only getsockopt SO_ERROR finds it), so every name
-- there would wait for the resolver's time-out. Set again after every
-- init, which brings the system's servers back.
local dns_line = sh("/usr/bin/python3 '" .. here .. "../support/dns_peer.py' dnsmasq")
local dns_port, dns_pid = dns_line:match("^(%d+) (%d+)")
assert(dns_port, "the DNS server tells its port: " .. dns_line)
local function fresh_network()
  uvo.deinit()
  uvo.init()
  assert(UVO_NameServers("127.0.0.1:" .. dns_port) == 0)
end
fresh_network()

local function call(command, args)
  local what = string.format("%s(%d)", command.name, command.number)
  local ok, err = pcall(check.no_leak, what, uvo.call, command.number,
                        table.unpack(args, 1, #command.parameters))
  if not ok then error(what .. ": " .. tostring(err), 0) end
  fresh_network()
end

math.randomseed(20261214)
for _, command in ipairs(uvo.commands) do
  for profile = 1, 8 do
    local args = {}
    for p, param in ipairs(command.parameters) do args[p] = value(param.type, profile) end
    call(command, args)
  end
  for _ = 1, 12 do
    local args = {}
    for p, param in ipairs(command.parameters) do args[p] = value(param.type, math.random(1, 8)) end
    call(command, args)
  end
end
check.eq(uvo.live_objects().misuse, 0, "misuse")

-- Every command again, now with ordinary arguments, while the n-th call
-- (n = 1, 2, 3) of one host operation fails: each call must return, leave
-- no host object behind and misuse none. Once the n-th call of an operation
-- no longer comes, later ones will not either.
local ordinary = {
  longint = 1, integer = 1, time = 3600, boolean = true,
  text = "a <b>cat</b> &amp; caf\u{E9}=41%20\r\nend",
  blob = "a cat, a cat \0 and more bytes",
  picture = { { type = ".png;image/png", data = png } },
  date = { day = 14, month = 12, year = 2026 },
  longint_array = uvo.longint_array({ 1, 2, 3 }), integer_array = uvo.integer_array({ 1, 2 }),
  text_array = uvo.text_array({ "a", "b" }), real_array = uvo.real_array({ 1.5 }),
  number_array = uvo.longint_array({ 1, 2 }),
}
local operations = { "NewHandle", "SetHandleSize", "LockHandle", "SetUnistring", "NewUnistring", "CompareText",
                     "ConvertCharset", "PictureData", "NewPicture", "ExecuteCommand", "ExportData", "ImportData" }
-- Returns how many injected failures fired during the command alone.
local function call_failing(command, args, op, nth)
  local what = string.format("%s(%d) with %s call %d failing", command.name, command.number, op, nth)
  uvo.fail(op, nth)
  local ok, err = pcall(check.no_leak, what, uvo.call, command.number, table.unpack(args, 1, #command.parameters))
  local fired = uvo.fired(op)
  uvo.clear_failures()
  if not ok then error(what .. ": " .. tostring(err), 0) end
  fresh_network()
  return fired
end

uvo.set_data(1, "host data one")
local injected = 0
for _, command in ipairs(uvo.commands) do
  local args = {}
  for p, param in ipairs(command.parameters) do args[p] = ordinary[param.type] end
  for _, op in ipairs(operations) do
    for nth = 1, 3 do
      if call_failing(command, args, op, nth) == 0 then break end
      injected = injected + 1
    end
  end
end
check.truthy(injected > 0, "no injected failure fired")
check.eq(uvo.live_objects().misuse, 0, "misuse under host failures")
os.execute("kill " .. dns_pid)
