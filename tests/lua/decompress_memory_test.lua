-- UVO_DecompressBLOB takes about the memory of its result, and none beyond
-- its limit: the result grows in the BLOB's own handle by bounded steps,
-- the limit checked before each. Measured as the peak of resident memory
-- (VmHWM) over what it was before the call, each case in a process of its
-- own (this script, run again with the case's name).
local check = require "check"

local MB = 1 << 20

local function peak_mb()
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^VmHWM:%s+(%d+)")
    if kb then return tonumber(kb) / 1024 end
  end
  error("no VmHWM in /proc/self/status")
end

-- name = { gzip members of 1 MB of zero bytes each, limit, expected result }
local cases = {
  -- 512 MB refused at a limit of 64 MB (three times the limit before)
  bomb = { 512, 64 * MB, -8 },
  -- a result of 72 MB: its handle and the copy this script gets of it
  -- (four times the result before)
  result = { 72, 0, 0 },
}

if arg[1] then
  local case = cases[arg[1]]
  -- About 1 KB per member; they follow one another as gzip writes them.
  local member = select(2, UVO_CompressBLOB(string.rep("\0", MB), 0, 9))
  check.truthy(#member < 4096, "a small member")
  local packed = string.rep(member, case[1])
  collectgarbage()
  -- Writing 5 to clear_refs resets the peak to what is resident now.
  local f = assert(io.open("/proc/self/clear_refs", "w"))
  f:write("5")
  f:close()
  local before = peak_mb()
  local r, out = UVO_DecompressBLOB(packed, 0, case[2])
  local over = peak_mb() - before
  check.eq(r, case[3], arg[1] .. ": result")
  if r == 0 then
    check.truthy(out == string.rep("\0", case[1] * MB), "the whole result")
  else
    check.truthy(out == packed, "the BLOB as it was")
  end
  print(string.format("peak %.1f", over))
  io.stdout:flush()
  return
end

local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local function peak_of(name)
  local p = assert(io.popen(string.format("%q %q %s 2>&1", uvo_host, arg[0], name)))
  local out = p:read("a")
  p:close()
  local peak = out:match("peak ([%d.]+)")
  check.truthy(peak, name .. ": " .. out)
  return tonumber(peak)
end

-- Under AddressSanitizer (whose allocator moves every block it grows and
-- keeps freed ones) the cases run for their results only.
local measured = os.getenv("UVO_SANITIZED") == nil
local bomb = peak_of("bomb")
print(string.format("512 MB at a limit of 64 MB: peak %.0f MB", bomb))
local result = peak_of("result")
print(string.format("a result of 72 MB: peak %.0f MB", result))
if measured then
  check.truthy(bomb < 64 * 1.3, string.format("peak %.0f MB for a limit of 64 MB", bomb))
  check.truthy(result < 72 * 2.5, string.format("peak %.0f MB for a result of 72 MB", result))
end
print("decompression memory: ok")
