-- UVO_NameToAddresses writes its array only when it succeeds: a call that
-- fails (-1: an unknown family, an array of another kind, a host that will
-- not resize the array) leaves the array with the elements it held.
local check = require "check"

local cases = {
  -- what, family, array given
  { "family 5", 5, uvo.text_array { "a", "b" } },
  { "family -1", -1, uvo.text_array { "a" } },
  { "a longint array", 0, uvo.longint_array { 7, 8 } },
  { "an integer array", 4, uvo.integer_array { 1 } },
}
for _, case in ipairs(cases) do
  local what, family, array = case[1], case[2], case[3]
  local n, after = check.no_leak(what, UVO_NameToAddresses, "127.0.0.1", array, family)
  check.eq(n, -1, what .. ": result")
  check.same(after, array, what .. ": the array as it was")
end

-- The host refusing to resize the array (growing it, or shrinking it).
for _, before in ipairs({ uvo.text_array {}, uvo.text_array { "a", "b", "c" } }) do
  uvo.fail("SetHandleSize", 1)
  local n, after = check.no_leak("refused resize", UVO_NameToAddresses, "127.0.0.1", before, 4)
  check.eq(uvo.fired("SetHandleSize"), 1, "the resize was refused")
  uvo.clear_failures()
  check.eq(n, -1, "a refused resize fails")
  check.same(after, before, "the array as it was after a refused resize")
end

-- Success replaces the elements, more of them or fewer.
check.same({ UVO_NameToAddresses("127.0.0.1", uvo.text_array { "x", "y" }, 4) },
           { 1, uvo.text_array { "127.0.0.1" } }, "fewer elements")
check.same({ UVO_NameToAddresses("no-such-host.invalid", uvo.text_array { "x" }, 4) },
           { 0, uvo.text_array {} }, "an unknown name empties the array")
print("name arrays: ok")
