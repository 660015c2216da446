-- Talks to tests/support/keys_peer.py (Python's cryptography and PyJWT):
-- a batch of requests in, one answer per request out.
local files = require "files"
local shell = require "shell"

local peer = {}

function peer.hex(bytes)
  if bytes == nil or bytes == "" then return "-" end
  return (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

function peer.unhex(text)
  if text == "-" then return "" end
  return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

-- Runs the requests ({op, arg, arg ...}, arguments as bytes) and answers a
-- list of answers: "ok", "bad", or the list of the answer's fields as bytes.
function peer.run(requests)
  local lines = {}
  for i, r in ipairs(requests) do
    local fields = { r[1] }
    for j = 2, #r do fields[j] = peer.hex(r[j]) end
    lines[i] = table.concat(fields, " ")
  end
  files.write("peer_requests.txt", table.concat(lines, "\n") .. "\n")
  local out = shell("/usr/bin/python3 " .. os.getenv("UVO_SOURCE_DIR") .. "/tests/support/keys_peer.py peer_requests.txt")
  local answers = {}
  for line in out:gmatch("[^\n]+") do
    if line == "ok" or line == "bad" then
      answers[#answers + 1] = line
    else
      local fields = {}
      for f in line:gmatch("%S+") do fields[#fields + 1] = peer.unhex(f) end
      answers[#answers + 1] = fields
    end
  end
  assert(#answers == #requests, "the peer answered " .. #answers .. " of " .. #requests .. " requests:\n" .. out)
  return answers
end

return peer
