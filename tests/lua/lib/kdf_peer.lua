-- The peers of the digest, key-derivation, password and UUID tests
-- (tests/support/kdf_peer.py: hashlib, hmac, base64, uuid, cryptography, passlib), asked in one batch.
local shell = require "shell"

local peer = {}

function peer.hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

function peer.unhex(h)
  return (h:gsub("%s", ""):gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end

-- Bytes as a request argument: hexadecimal, "-" for none.
function peer.arg(bytes)
  if bytes == nil or bytes == "" then return "-" end
  return peer.hex(bytes)
end

-- Answers a list of requests, each a list of words (operation first), with
-- the list of answer lines in the same order.
function peer.ask(requests)
  local path = "kdf_peer_requests.txt"
  local f = assert(io.open(path, "w"))
  for _, r in ipairs(requests) do f:write(table.concat(r, " "), "\n") end
  f:close()
  local out = shell("/usr/bin/python3 '" .. os.getenv("UVO_SOURCE_DIR") .. "/tests/support/kdf_peer.py' " .. path
    .. " 2>&1")
  os.remove(path)
  local lines = {}
  for line in out:gmatch("[^\n]*") do
    if line ~= "" then lines[#lines + 1] = line end
  end
  if #lines ~= #requests then error("crypto peer answered " .. #lines .. " of " .. #requests .. ":\n" .. out, 2) end
  return lines
end

return peer
