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

return files
