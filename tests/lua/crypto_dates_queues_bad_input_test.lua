-- Bad and extreme arguments for the digest, cipher, date, clock, queue and
-- BLOB search commands: each answers with its documented result, leaks
-- nothing, and survives failing host operations.
local check = require "check"

local extremes = { 0, -1, 1, 2147483647, -2147483648, 65536 }
local texts = { "", "\0", "x", string.rep("é", 1000) }
local blobs = { nil, "", "\0", string.rep("\255", 100) }

for _, n in ipairs(extremes) do
  for _, t in ipairs(texts) do
    check.no_leak("digest", function()
      UVO_DigestAddText(n, t, n)
      UVO_DigestClose(n, n)
    end)
    check.truthy(type(check.no_leak("format", UVO_FormatInternetDate, n, n, n)) == "string", "format text")
    check.no_leak("parse", UVO_ParseInternetDate, t)
    check.no_leak("queue", function()
      UVO_TextQueuePush(n, t)
      UVO_TextQueuePop(n, n)
      UVO_TextQueueLength(n)
      UVO_TextQueueDelete(n)
    end)
    for _, b in ipairs(blobs) do
      check.no_leak("add blob", UVO_DigestAddBLOB, n, b)
      local r, c = check.no_leak("find", UVO_BLOBFind, b, n, t, n, n)
      check.truthy(r >= -1 and c >= 0, "find answers")
      local r2, _, c2 = check.no_leak("replace", UVO_BLOBReplace, b, n, t, t, n, n)
      check.truthy(r2 >= -1 and c2 >= 0, "replace answers")
      for _, mode in ipairs({ n, 0 }) do
        local e = check.no_leak("encrypt", UVO_EncryptBLOB, b, t, n, mode, t, n)
        check.truthy(e <= 0, "encrypt result code")
        check.no_leak("decrypt", UVO_DecryptBLOB, b, t, n, mode, t, n)
        check.no_leak("decrypt text", UVO_DecryptToText, b, t, n, mode, t, "", n)
        check.no_leak("encrypt text", UVO_EncryptText, t, t, n, mode, t, b, n)
      end
    end
  end
  local id = check.no_leak("open", UVO_DigestOpen, n)
  if n == 1 then UVO_DigestClose(id, 0) else check.eq(id, 0, "refused code " .. n) end
  -- a date's fields are 16-bit: their own extremes (uvo-host refuses more)
  local field = math.max(-32768, math.min(32767, n))
  check.no_leak("to seconds", UVO_DateTimeToSeconds, { day = field, month = field, year = field }, n, n)
  check.no_leak("to date", UVO_SecondsToDateTime, n, nil, nil, n)
end

-- Host failures: texts that cannot be set or converted, handles that cannot
-- grow. Each group of calls names the host operations it uses: it must meet
-- the first failure of each (the later ones may lie past its last call).
local all = { "SetUnistring", "ConvertCharset", "SetHandleSize", "LockHandle", "NewHandle" }
local groups = {
  { "digest", { "SetUnistring", "ConvertCharset", "LockHandle" }, function()
      local id = UVO_DigestOpen(5)
      UVO_DigestAddText(id, "abc", 1)
      UVO_DigestAddBLOB(id, "abc")
      UVO_DigestClose(id, 1)
    end },
  { "cipher", all, function()
      UVO_EncryptText("plaintext", "key", 25, 0, "iv", nil, 1)
      UVO_DecryptToText("0123456789abcdef0", "key", 25, 0, "iv", "", 1)
      UVO_EncryptBLOB("data", "key", 2, 1, "", 0)
    end },
  { "search", { "ConvertCharset", "SetHandleSize", "LockHandle" }, function()
      UVO_BLOBReplace("a cat, a cat", 0, "cat", "tiger", 5, 1)
      UVO_BLOBReplace("a tiger", 0, "tiger", "cat", 5, 0)
      UVO_BLOBFind("a cat", 0, "cat", 5, 1)
    end },
  { "dates and queues", { "SetUnistring" }, function()
      UVO_FormatInternetDate(0, 1, 0)
      UVO_ParseInternetDate("01 Jan 2000 00:00 GMT")
      UVO_TextQueuePush(1, "x")
      UVO_TextQueuePop(1, 0)
    end },
}
for _, group in ipairs(groups) do
  local name, ops, run = group[1], group[2], group[3]
  for _, op in ipairs(ops) do
    for nth = 1, 3 do
      uvo.fail(op, nth)
      check.no_leak(op .. " " .. name, run)
      local fired = uvo.fired(op)
      uvo.clear_failures()
      if nth == 1 then check.truthy(fired > 0, op .. " never failed in " .. name) end
    end
  end
end
print("bad input: ok")
