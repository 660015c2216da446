-- Every command that rewrites a BLOB argument in place, with the host
-- refusing its n-th call of each handle operation (n = 1, 2, ... until the
-- command no longer makes an n-th call): the command either succeeds with
-- the result it gives without failures, or fails with the BLOB exactly as it
-- was; nothing leaks either way.
local check = require "check"

local text = string.rep("Grüße, hello world = 42\r\n", 40)
local gz = select(2, UVO_CompressBLOB(text, 0, 6))
local b64 = select(2, UVO_EncodeBase64BLOB(text, 1))
local qp = select(2, UVO_EncodeQuotedPrintableBLOB(text, 2))
local key = "0123456789abcdef"
local encrypted = select(2, UVO_EncryptBLOB(text, key, 25, 0, "", 0))

-- name, call (BLOB in, its results out), input BLOBs (growing and shrinking
-- results both).
local cases = {
  { "UVO_CompressBLOB", function(b) return UVO_CompressBLOB(b, 0, 6) end, { text, string.rep("x", 1000) } },
  { "UVO_DecompressBLOB", function(b) return UVO_DecompressBLOB(b, 0, 0) end, { gz } },
  { "UVO_EncodeBase64BLOB", function(b) return UVO_EncodeBase64BLOB(b, 1) end, { text } },
  { "UVO_DecodeBase64BLOB", function(b) return UVO_DecodeBase64BLOB(b, 0) end, { b64 } },
  { "UVO_EncodeQuotedPrintableBLOB", function(b) return UVO_EncodeQuotedPrintableBLOB(b, 2) end, { text } },
  { "UVO_DecodeQuotedPrintableBLOB", function(b) return UVO_DecodeQuotedPrintableBLOB(b) end, { qp } },
  { "UVO_Rot13BLOB", function(b) return UVO_Rot13BLOB(b) end, { text } },
  { "UVO_BLOBReplace grows", function(b) return UVO_BLOBReplace(b, 0, "hello", "goodbye", 100, 0) end, { text },
    "goodbye" },
  { "UVO_BLOBReplace shrinks", function(b) return UVO_BLOBReplace(b, 0, "hello", "", 100, 0) end, { text }, "" },
  { "UVO_EncryptBLOB", function(b) return UVO_EncryptBLOB(b, key, 25, 0, "", 0) end, { text } },
  { "UVO_DecryptBLOB", function(b) return UVO_DecryptBLOB(b, key, 25, 0, "", 0) end, { encrypted } },
}

-- The BLOB is the first out-value of every case's command (the second value
-- of a command with a result, the only one of UVO_Rot13BLOB).
local function outcome(name, results)
  if name == "UVO_Rot13BLOB" then return nil, results[1] end
  return results[1], results[2], results[3]
end

-- UVO_BLOBReplace keeps the replacements it made before a refusal: the BLOB
-- is then the input with exactly the first `count` occurrences replaced.
local function replaced_first(input, replacement, count)
  return (input:gsub("hello", replacement, count))
end

local sweeps = 0
for _, case in ipairs(cases) do
  local name, run, inputs, replacement = case[1], case[2], case[3], case[4]
  for _, input in ipairs(inputs) do
    local clean = table.pack(run(input))
    local cleanResult, cleanBlob = outcome(name, clean)
    check.truthy(cleanBlob ~= input, name .. " changes its BLOB")
    local before = sweeps
    for _, op in ipairs({ "SetHandleSize", "LockHandle", "NewHandle" }) do
      local nth = 1
      while true do
        uvo.fail(op, nth)
        local results = table.pack(check.no_leak(name .. " " .. op .. " " .. nth, run, input))
        local fired = uvo.fired(op)
        uvo.clear_failures()
        if fired == 0 then break end
        local result, blob, count = outcome(name, results)
        local what = string.format("%s with %s refused at call %d", name, op, nth)
        if replacement then
          check.eq(blob, replaced_first(input, replacement, count), what .. ": the first " .. count .. " replaced")
        elseif blob == input then
          -- (UVO_Rot13BLOB has no result to report it with.)
          check.truthy(result ~= cleanResult or result == nil, what .. ": a failure is reported")
        else
          check.eq(result, cleanResult, what .. ": result of a call that changed the BLOB")
          check.eq(blob, cleanBlob, what .. ": BLOB (neither as it was nor the result)")
        end
        nth = nth + 1
        sweeps = sweeps + 1
      end
    end
    check.truthy(sweeps - before >= 1, name .. ": the sweep reached the host's calls")
  end
end
check.eq(uvo.live_objects().misuse, 0, "misuse")

-- The case that lost the BLOB: every resize refused, it stays whole.
local input = string.rep("x", 1000)
uvo.fail("SetHandleSize", 1, 10)
local r, blob = UVO_CompressBLOB(input, 0, 6)
check.truthy(uvo.fired("SetHandleSize") > 0, "the resize was refused")
uvo.clear_failures()
check.eq(r, -108, "the host's error")
check.eq(blob, input, "the BLOB as it was")
print("BLOB rewrite faults: ok (" .. sweeps .. " refusals)")

-- Twelve "=" that do not decode and a failure tell themselves apart by
-- invalidAt.
local bad = string.rep("=ZZ", 12) .. "=41"
check.same({ UVO_DecodeQuotedPrintableBLOB(bad) }, { 12, string.rep("=ZZ", 12) .. "A", 0 }, "twelve bad escapes")
uvo.fail("SetHandleSize", 1)
check.same({ UVO_DecodeQuotedPrintableBLOB(bad) }, { -108, bad, -1 }, "a refused shrink")
check.eq(uvo.fired("SetHandleSize"), 1, "the shrink was refused")
uvo.clear_failures()
print("invalidAt tells failures apart: ok")
