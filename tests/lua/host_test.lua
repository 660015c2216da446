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

-- An error in a process reaches the one that joins it.
local failing = uvo.spawn(function() error("boom") end)
local ok, message = pcall(uvo.join, failing)
check.truthy(not ok and message:find("boom"), "error of a joined process")

-- Commands by name and by number, results and out-parameters.
check.eq(uvo.call(53, "A", 1), "QQ==", "call by number")
check.eq(uvo.call("UVO_EncodeBase64", "A", 0), "QQ", "call by name")
check.truthy(not pcall(uvo.call, 9999), "unknown command number")
-- The commands listed are those of the description file: numbered, named once.
local seen = {}
for _, command in ipairs(uvo.commands) do
  check.truthy(command.number >= 2 and command.number <= 117, "command number " .. command.number)
  check.eq(seen[command.name], nil, "listed twice: " .. command.name)
  seen[command.name] = command.number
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

-- Events can be sent again.
uvo.deinit()
uvo.init()
check.eq(UVO_EncodeBase64("A", 1), "QQ==", "after re-init")
check.eq(uvo.live_objects().misuse, 0, "no misuse")
