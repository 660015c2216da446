-- Whole-file helpers for Lua tests (paths relative to the test's scratch
-- folder unless absolute).
local files = {}

-- The file's bytes, or nil when it cannot be opened.
function files.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local bytes = f:read("a")
  f:close()
  return bytes
end

-- Makes (or empties) the file and writes the bytes.
function files.write(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

-- n pseudo-random bytes, the same for the same seed.
function files.random_bytes(n, seed)
  math.randomseed(seed)
  local parts = {}
  for i = 1, n do parts[i] = string.char(math.random(0, 255)) end
  return table.concat(parts)
end

return files
