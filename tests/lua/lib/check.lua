-- Small assertions for Lua tests run under uvo-host.
local check = {}

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function check.eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
  end
end

function check.truthy(value, what)
  if not value then error((what or "condition") .. " does not hold", 2) end
end

-- Runs fn and fails when it leaves host objects behind or misuses any.
function check.no_leak(what, fn, ...)
  local before = uvo.live_objects()
  local results = table.pack(fn(...))
  local after = uvo.live_objects()
  for _, k in ipairs({ "handles", "texts", "pictures", "misuse" }) do
    if before[k] ~= after[k] then
      error(string.format("%s: %s went from %d to %d", what, k, before[k], after[k]), 2)
    end
  end
  return table.unpack(results, 1, results.n)
end

-- Deep equality for arrays and records returned by commands.
function check.same(actual, expected, what)
  local function same(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= "table" then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
  end
  if not same(actual, expected) then
    error(string.format("%s: tables differ", what or "value"), 2)
  end
end

-- Whether this uvo-host is the Windows one (under Wine in the tests).
check.windows = package.config:sub(1, 1) == "\\"
-- Whether it runs under Wine (which names its loader in WINELOADER for
-- every Windows process it starts), where a few things differ from
-- Windows (docs/porting.md, "Under Wine").
check.wine = check.windows and os.getenv("WINELOADER") ~= nil

-- Runs every function of a table of named tests in name order; after each,
-- `after(name)` may check what every test must leave behind. On Windows the
-- tests named in `not_on_windows` (name = the reason) are left out, and said.
function check.run(tests, label, after, not_on_windows)
  local names = {}
  for name in pairs(tests) do names[#names + 1] = name end
  table.sort(names)
  -- UVO_TEST_ONLY runs the tests whose names contain it (when working on one).
  local only = os.getenv("UVO_TEST_ONLY")
  local ran = 0
  for _, name in ipairs(names) do
    if only and not name:find(only, 1, true) then goto skip end
    if check.windows and not_on_windows and not_on_windows[name] then
      print("not on Windows: " .. name .. " (" .. not_on_windows[name] .. ")")
      goto skip
    end
    tests[name]()
    ran = ran + 1
    if after then after(name) end
    ::skip::
  end
  print(ran .. " " .. label .. " passed")
end

return check
