-- Receives whose destination cannot take what came: the host refusing the
-- text (its conversion or its store) or the BLOB (its growth or its lock)
-- at every one of its calls in turn. A refusal is a failure result, and
-- every byte the peer sent stays readable: the failed receive and the
-- clean one after it deliver the stream's bytes exactly once, in order.
local check = require "check"
local net = require "net"

-- (The streams hold what a refusal put back, until they are released: host
-- objects are counted over the whole test.)
local live = uvo.live_objects()
local client, server = net.pair()
local LINE = "hello\r\n"

local function send_line()
  check.eq(UVO_StreamSendText(server, LINE, 0, 0), 0, "sent")
end

-- Nothing left in the stream after a case.
local function drained(what)
  check.eq(select(2, UVO_StreamReceiveText(client, "", 0, 0, 0, "", 0)), "", what .. ": nothing left over")
end

-- Text: name, mode, count, terminator, text in the variable before, the
-- line read as it waits in the stream's pending input (a receive that put
-- the rest back) or from the socket.
local text_cases = {
  { "line from the socket", 0, 0, "\r\n", "" },
  { "count from the socket", 0, 7, "", "" },
  { "append", 1, 0, "\r\n", "old" },
  { "line from pending input", 0, 0, "\r\n", "", pending = true },
}
local refusals = 0
for _, case in ipairs(text_cases) do
  local name, mode, count, terminator, before = case[1], case[2], case[3], case[4], case[5]
  for _, op in ipairs({ "ConvertCharset", "SetUnistring" }) do
    local nth = 1
    while true do
      local what = string.format("%s, %s refused at call %d", name, op, nth)
      local fired
      ;(function()
        if case.pending then
          -- The line waits behind a first one that a receive already read.
          check.eq(UVO_StreamSendText(server, "x\r\n" .. LINE, 0, 0), 0, "sent")
          check.eq(select(2, UVO_StreamReceiveText(client, "", 0, 0, 0, "\r\n", 120)), "x\r\n", "first line")
        else
          send_line()
          uvo.delay(2)
        end
        uvo.fail(op, nth)
        local r, text = UVO_StreamReceiveText(client, before, count, 0, mode, terminator, 120)
        fired = uvo.fired(op)
        uvo.clear_failures()
        local got
        if fired > 0 and r < 0 then
          check.eq(r, -12, what .. ": result")
          check.eq(text, before, what .. ": the variable as it was")
          refusals = refusals + 1
          local r2, again = UVO_StreamReceiveText(client, "", count, 0, 0, terminator, 120)
          check.eq(r2, #LINE, what .. ": the bytes are read again")
          got = again
        else
          got = text:sub(#before + 1)
        end
        check.eq(got, LINE, what .. ": the line, once")
        drained(what)
      end)()
      if fired == 0 then break end
      nth = nth + 1
    end
  end
end
check.truthy(refusals >= #text_cases, "the text was refused in every case")

-- BLOB (the stream kept, mode bit 2): with a count, and with a terminator.
local blob_cases = {
  { "count", 2, 7, "" },
  { "terminator", 2, 0, "\r\n" },
  { "append", 3, 7, "" },
}
refusals = 0
for _, case in ipairs(blob_cases) do
  local name, mode, count, terminator = case[1], case[2], case[3], case[4]
  local before = (mode & 1) ~= 0 and "old" or ""
  for _, op in ipairs({ "SetHandleSize", "LockHandle", "NewHandle" }) do
    local nth = 1
    while true do
      local what = string.format("BLOB %s, %s refused at call %d", name, op, nth)
      local fired
      ;(function()
        send_line()
        uvo.delay(2)
        uvo.fail(op, nth)
        local r, blob = UVO_StreamReceiveBLOB(client, before, count, 0, mode, terminator, 120)
        fired = uvo.fired(op)
        uvo.clear_failures()
        local got = ""
        if r < 0 then
          check.eq(r, -1, what .. ": result")
          refusals = refusals + 1
          -- What the BLOB took before the refusal stays in it.
          if blob and #blob > #before then got = blob:sub(#before + 1) end
          if #got < #LINE then
            local _, rest = UVO_StreamReceiveBLOB(client, nil, #LINE - #got, 0, 2, "", 120)
            got = got .. rest
          end
        else
          got = blob:sub(#before + 1)
          -- (A refused lock of the pass's own handle reads nothing: the
          -- bytes wait in the socket.)
          if #got < #LINE then
            local _, rest = UVO_StreamReceiveBLOB(client, nil, #LINE - #got, 0, 2, "", 120)
            got = got .. rest
          end
        end
        check.eq(got, LINE, what .. ": the line, once")
        drained(what)
      end)()
      if fired == 0 then break end
      nth = nth + 1
    end
  end
end
check.truthy(refusals >= #blob_cases, "the BLOB was refused in every case")

UVO_StreamRelease(client, 0)
UVO_StreamRelease(server, 0)
check.same(uvo.live_objects(), live, "host objects after the streams are released")
print("receive refusals: ok")
