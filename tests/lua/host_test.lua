-- The host stand-in itself, as scripts see it: processes taking turns,
-- object accounting, failure injection, data items and the binding's forms.
local check = require "check"

-- Processes take turns: each yields between steps, so their steps interleave.
local trace = {}
local function worker(name, steps)
  for i = 1, steps do
    trace[#trace + 1] = name .. i
    uvo.yield()
  end
end
local a = uvo.spawn(worker, "a", 3)
local b = uvo.spawn(worker, "b", 3)
check.truthy(a ~= b and a > 1 and b > 1, "distinct process numbers")
uvo.join()
check.eq(table.concat(trace, " "), "a1 b1 a2 b2 a3 b3", "turn order")

-- A sleeping process lets the others run; the current process number is its own.
local order = {}
local sleeper = uvo.spawn(function()
  order[#order + 1] = "sleep " .. uvo.current()
  uvo.delay(6)
  order[#order + 1] = "woke"
end)
local runner = uvo.spawn(function()
  order[#order + 1] = "run " .. uvo.current()
end)
uvo.join(sleeper)
check.eq(table.concat(order, ","), "sleep " .. sleeper .. ",run " .. runner .. ",woke", "delay order")
check.eq(uvo.current(), 1, "main process")

-- os.clock is the processor time the stand-in used, as C's clock() is on
-- Linux (Microsoft's clock() counts wall-clock time): a 1 s delay costs
-- next to none of it, half a second of busy work shows (at least half of it
-- on a loaded machine).
do
  local t0 = os.clock()
  uvo.delay(60)
  local slept = os.clock() - t0
  check.truthy(slept < 0.3, string.format("a 1 s delay used %.2f s of processor time", slept))
  local c1, w1 = os.clock(), uvo.now()
  local x = 0
  while uvo.now() - w1 < 0.5 do x = x + 1 end
  check.truthy(os.clock() - c1 >= 0.25, string.format("busy work shows: %.2f s", os.clock() - c1))
end

-- A process may end before the processes it started, and its Lua thread be
-- collected: theirs still end cleanly.
for _ = 1, 20 do
  local child
  uvo.join(uvo.spawn(function()
    child = uvo.spawn(function() uvo.yield() end)
  end))
  collectgarbage()
  local fill = {}  -- new strings take the memory the collected thread had
  for i = 1, 2000 do fill[i] = string.rep("\255", 100 + i % 300) end
  uvo.join(child)
end
check.eq(uvo.processes(), 1, "every process ended and freed")

-- An error in a process reaches the one that joins it.
local failing = uvo.spawn(function() error("boom") end)
local ok, message = pcall(uvo.join, failing)
check.truthy(not ok and message:find("boom"), "error of a joined process")

-- Commands by name and by number, results and out-parameters.
check.eq(uvo.call(53, "A", 1), "QQ==", "call by number")
check.eq(uvo.call("UVO_EncodeBase64", "A", 0), "QQ", "call by name")
check.truthy(not pcall(uvo.call, 9999), "unknown command number")
-- The commands listed are those of the description file: numbered, named once.
local seen, numbers = {}, {}
for _, command in ipairs(uvo.commands) do
  check.truthy(command.number >= 2, "command number " .. command.number)
  check.eq(numbers[command.number], nil, "number listed twice: " .. command.number)
  check.eq(seen[command.name], nil, "listed twice: " .. command.name)
  seen[command.name] = command.number
  numbers[command.number] = command.name
end
check.eq(seen.UVO_EncodeBase64, 53, "UVO_EncodeBase64 listed")

-- Arrays keep their kind.
check.eq(uvo.array_kind(uvo.longint_array { 1, 2 }), "longint", "longint array")
check.eq(uvo.array_kind(uvo.text_array { "x" }), "text", "text array")
check.eq(uvo.array_kind({}), nil, "plain table")

-- Pictures made from bytes, as the host recognises them.
local png = "\137PNG\r\n\26\n\0\0\0\13IHDR\0\0\0\5\0\0\0\7\8\6\0\0\0"
local pic = uvo.picture(png)
check.eq(pic[1].type, ".png;image/png", "png type")
check.eq(pic[1].data, png, "png bytes")
check.eq(uvo.picture("\255\216\255\224")[1].type, ".jpg;image/jpeg", "jpeg")
check.eq(uvo.picture("GIF89a\1\0\2\0")[1].type, ".gif;image/gif", "gif")
check.eq(uvo.picture("II*\0rest")[1].type, ".tif;image/tiff", "tiff")
check.eq(uvo.picture("not a picture"), nil, "unknown bytes")
local pict = string.rep("\0", 512) .. "\0\20\0\0\0\0\0\10\0\10\0\17\2\255\0\0"
check.eq(uvo.picture(pict)[1].type, ".pict;image/pict", "pict after its header")
check.eq(uvo.picture(pict)[1].data, pict:sub(513), "pict without its header")
check.eq(uvo.picture(pict:sub(513))[1].type, ".pict;image/pict", "pict that has no header")

-- Host data items.
uvo.set_data(3, "abc")
check.eq(uvo.data(3), "abc", "data item")
uvo.set_data(3, nil)
check.eq(uvo.data(3), nil, "cleared data item")

-- Failure injection names real operations only.
check.truthy(not pcall(uvo.fail, "NoSuchOperation", 1), "unknown operation")

-- A number reaches a parameter only when it fits the parameter's type, in
-- its signed or its unsigned reading: nothing is cut to fit. Each case: the
-- call, then nil when it is taken, or what the error names.
local day1 = { day = 1, month = 1, year = 2000 }
local function blob_count(n) return function() UVO_StreamReceiveBLOB(0, nil, n, 0, 0, "", 0) end end
local function buffering(n) return function() UVO_StreamSendText(0, "x", n, 0) end end
local function select(array) return function() UVO_StreamSelect(array, uvo.longint_array {}, 8) end end
local BLOB_COUNT = "UVO_StreamReceiveBLOB: parameter count: "
local BUFFERING = "UVO_StreamSendText: parameter buffering: "
local range_cases = {
  -- Longint, 32 bits
  { blob_count(2 ^ 31 - 1) }, { blob_count(0xFFFFFFFF) }, { blob_count(-2 ^ 31) }, { blob_count(7.0) },
  { blob_count("12") }, { blob_count(true) },
  { blob_count((1 << 32) + 5), BLOB_COUNT .. "4294967301 does not fit" },
  { blob_count(2 ^ 32 + 5), BLOB_COUNT .. "4294967301 does not fit" },
  { blob_count(-(1 << 31) - 1), BLOB_COUNT .. "-2147483649 does not fit" },
  { blob_count(math.mininteger), BLOB_COUNT .. math.mininteger .. " does not fit" },
  { blob_count(0.5), BLOB_COUNT .. "0.5 has no integer representation" },
  { blob_count(1e300), BLOB_COUNT .. "1e+300 has no integer representation" },
  { blob_count(math.huge), BLOB_COUNT .. "inf has no integer representation" },
  { blob_count(0 / 0), BLOB_COUNT },
  { blob_count("12.5"), BLOB_COUNT .. "12.5 has no integer representation" },
  { blob_count({}), BLOB_COUNT .. "integer expected, got table" },
  -- Integer, 16 bits
  { buffering(65535) }, { buffering(-32768) }, { buffering(2.0) },
  { buffering(65536), BUFFERING .. "65536 does not fit (it takes -32768 to 65535)" },
  { buffering(-32769), BUFFERING .. "-32769 does not fit" },
  { buffering(1.5), BUFFERING .. "1.5 has no integer representation" },
  -- time and the fields of a date
  { function() UVO_DateTimeToSeconds(day1, 2 ^ 32, 0) end, "UVO_DateTimeToSeconds: parameter time: 4294967296" },
  { function() UVO_DateTimeToSeconds({ day = 70000, month = 1, year = 2000 }, 0, 0) end,
    "UVO_DateTimeToSeconds: parameter date field day: 70000 does not fit" },
  -- array elements, by the array's kind
  { select(uvo.longint_array { 1, 0xFFFFFFFF }) },
  { select(uvo.longint_array { 1, 1 << 32 }), "UVO_StreamSelect: parameter streams element 2: 4294967296 does not fit" },
  { select(uvo.longint_array { 2.5 }), "UVO_StreamSelect: parameter streams element 1: 2.5 has no integer" },
  { select(uvo.integer_array { 1, 65535 }) },
  { select(uvo.integer_array { 65536 }), "UVO_StreamSelect: parameter streams element 1: 65536 does not fit" },
  { select({ 1 }), "UVO_StreamSelect: parameter streams: array expected" },
}
for i, case in ipairs(range_cases) do
  local ok, message = pcall(case[1])
  if case[2] == nil then
    check.truthy(ok, "case " .. i .. " taken: " .. tostring(message))
  else
    check.truthy(not ok and message:find(case[2], 1, true), "case " .. i .. " refused: " .. tostring(message))
  end
end
check.eq(uvo.live_objects().misuse, 0, "refused arguments leave nothing behind")

-- Events can be sent again.
uvo.deinit()
uvo.init()
check.eq(UVO_EncodeBase64("A", 1), "QQ==", "after re-init")
check.eq(uvo.live_objects().misuse, 0, "no misuse")
