-- Text queues (commands 36 to 39): order, keep, delete, key range, texts with
-- a 0 character, and host processes sharing a key.
local check = require "check"

local function push(key, text) check.no_leak("push", UVO_TextQueuePush, key, text) end
local function pop(key, keep) return check.no_leak("pop", UVO_TextQueuePop, key, keep or 0) end
local function length(key) return check.no_leak("length", UVO_TextQueueLength, key) end

-- Order, and the empty text once the queue is empty.
push(5, "one") push(5, "two") push(5, "three")
check.eq(length(5), 3, "three pushed")
check.eq(pop(5), "one", "first pop")
check.eq(length(5), 2, "after one pop")
check.eq(pop(5), "two", "second pop")
check.eq(pop(5), "three", "third pop")
check.eq(pop(5), "", "fourth pop")
check.eq(length(5), 0, "emptied queue")

-- Keep leaves the front text where it is.
push(6, "kept") push(6, "next")
check.eq(pop(6, 1), "kept", "pop with keep")
check.eq(pop(6, -3), "kept", "any non-zero keep keeps")
check.eq(length(6), 2, "nothing removed by keep")
check.eq(pop(6, 0), "kept", "pop without keep returns the same text")
check.eq(pop(6), "next", "then the next")

-- A key never pushed: empty text, and no queue made.
check.eq(pop(777), "", "never pushed")
check.eq(length(777), 0, "no queue")

-- Delete drops the key and its texts; deleting an absent key does nothing.
push(7, "a") push(7, "b")
check.no_leak("delete", UVO_TextQueueDelete, 7)
check.eq(length(7), 0, "deleted")
check.eq(pop(7), "", "pop after delete")
check.no_leak("delete absent", UVO_TextQueueDelete, 12345)
push(7, "again")
check.eq(pop(7), "again", "a deleted key can be used again")

-- Keys -1, 0, 2147483647 and -2147483648 are four queues.
local keys = { -1, 0, 2147483647, -2147483648 }
for i, k in ipairs(keys) do push(k, "key" .. i) end
for i, k in ipairs(keys) do
  check.eq(length(k), 1, "one text under " .. k)
  check.eq(pop(k), "key" .. i, "own text under " .. k)
end

-- An empty text counts as one entry and pops as the empty text.
push(8, "") push(8, "after")
check.eq(length(8), 2, "empty text counts")
check.eq(pop(8), "", "empty text pops empty")
check.eq(pop(8), "after", "then the next")

-- A 0 character ends the text that comes back; UTF-8 survives.
push(9, "before\0after") push(9, "été 漢字")
check.eq(pop(9), "before", "cut at the 0 character")
check.eq(pop(9), "été 漢字", "non-ASCII text")

-- Long texts come back whole.
local long = string.rep("0123456789", 100000)
push(10, long)
check.eq(pop(10), long, "a million characters")

-- Two host processes on one key: one pushes while the other pops, taking
-- turns; the popper sees every text once, in push order.
local received = {}
local producer = uvo.spawn(function()
  for i = 1, 200 do
    UVO_TextQueuePush(42, "message " .. i)
    if i % 7 == 0 then uvo.yield() end
  end
  UVO_TextQueuePush(42, "end")
end)
local consumer = uvo.spawn(function()
  while true do
    local text = UVO_TextQueuePop(42, 0)
    if text == "end" then break end
    if text ~= "" then received[#received + 1] = text else uvo.yield() end
  end
end)
uvo.join(producer)
uvo.join(consumer)
check.eq(#received, 200, "every message received")
for i = 1, 200 do check.eq(received[i], "message " .. i, "message order") end
check.eq(length(42), 0, "queue drained")

-- Two processes popping the same key never get the same text.
for i = 1, 100 do push(43, tostring(i)) end
local seen = {}
local function popper()
  while true do
    local text = UVO_TextQueuePop(43, 0)
    if text == "" then return end
    check.truthy(not seen[text], "text popped twice: " .. text)
    seen[text] = true
    uvo.yield()
  end
end
local a, b = uvo.spawn(popper), uvo.spawn(popper)
uvo.join(a) uvo.join(b)
local count = 0
for _ in pairs(seen) do count = count + 1 end
check.eq(count, 100, "every text popped once")


-- A text the host cannot take is not lost: it stays at the front.
push(44, "precious") push(44, "second")
uvo.fail("SetUnistring", 1)
check.eq(pop(44), "", "host refused the text")
check.eq(uvo.fired("SetUnistring"), 1, "the host refused")
uvo.clear_failures()
check.eq(length(44), 2, "still queued")
check.eq(pop(44), "precious", "popped once the host takes it")
print("text queue host failure: ok")
