-- Random bytes, tokens and UUIDs: sizes, alphabets, the RFC 9562 layout as
-- Python's uuid module reads it, and version 7's order and clock.
local check = require "check"
local peer = require "kdf_peer"

local tests = {}

function tests.random_bytes_come_in_the_count_asked_for()
  for _, n in ipairs({ 1, 16, 1000, 1 << 20 }) do
    local r, a = UVO_RandomBytes(n, nil)
    local _, b = UVO_RandomBytes(n, nil)
    check.eq(r, n, n .. " bytes")
    check.eq(#a, n, n .. " bytes made")
    if n >= 16 then check.truthy(a ~= b, n .. " bytes differ between calls") end
  end
  -- Every byte value turns up in 1 MB (a generator stuck on some would not).
  local _, big = UVO_RandomBytes(1 << 20, nil)
  local seen = {}
  for i = 1, #big, 7 do seen[big:byte(i)] = true end
  local count = 0
  for _ in pairs(seen) do count = count + 1 end
  check.eq(count, 256, "byte values seen")
  local r0, empty = UVO_RandomBytes(0, nil)
  check.eq(r0, 0, "no bytes")
  check.eq(empty, "", "an empty BLOB")
  for _, n in ipairs({ -1, (1 << 24) + 1, 2147483647, -2147483648 }) do
    local r, out = check.no_leak("count " .. n, UVO_RandomBytes, n, nil)
    check.eq(r, -2, "count " .. n)
    check.eq(out, nil, "no BLOB for count " .. n)
  end
  check.eq(#select(2, UVO_RandomBytes(1 << 24, nil)), 1 << 24, "the largest count")
end

function tests.tokens_are_base64url_of_the_byte_count()
  local cases = { { 0, 43 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 32, 43 }, { 48, 64 }, { 1024, 1366 } }
  for _, c in ipairs(cases) do
    local token = UVO_RandomToken(c[1])
    check.eq(#token, c[2], "token of " .. c[1] .. " bytes")
    check.truthy(token:find("^[A-Za-z0-9_-]+$"), "alphabet of " .. token)
  end
  check.truthy(UVO_RandomToken(32) ~= UVO_RandomToken(32), "tokens differ")
  for _, n in ipairs({ -1, 1025, 2147483647 }) do check.eq(UVO_RandomToken(n), "", "token of " .. n) end
end

function tests.uuids_have_the_rfc9562_layout()
  local requests, made = {}, {}
  for _, version in ipairs({ 4, 7 }) do
    for _ = 1, 20 do
      local u = UVO_UUID(version)
      check.truthy(u:find("^%x%x%x%x%x%x%x%x%-%x%x%x%x%-" .. version .. "%x%x%x%-[89ab]%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$")
        and u == u:lower(), "layout of " .. u)
      requests[#requests + 1] = { "uuid", u }
      made[#made + 1] = version
    end
  end
  local answers = peer.ask(requests)
  for i, v in ipairs(made) do check.eq(answers[i], v .. " True True", "uuid module reads " .. requests[i][2]) end
  for _, v in ipairs({ 0, 1, 3, 5, 6, 8, -1 }) do check.eq(UVO_UUID(v), "", "version " .. v) end
end

-- Version 7 starts with the Unix time in milliseconds, and UUIDs made one
-- after the other sort in that order, however many fall in one millisecond.
function tests.version_7_carries_the_time_and_sorts_in_order()
  local before = os.time() * 1000
  local previous = UVO_UUID(7)
  for _ = 1, 20000 do
    local u = UVO_UUID(7)
    check.truthy(u > previous, u .. " after " .. previous)
    previous = u
  end
  local after = (os.time() + 1) * 1000
  local ms = tonumber(previous:sub(1, 8) .. previous:sub(10, 13), 16)
  check.truthy(ms >= before - 1000 and ms <= after + 1000, "time field " .. ms .. " near " .. before)
end

check.run(tests, "random and identifier tests")
