-- examples/mime_message.lua against Python's email package, both ways: a
-- message the example writes reads in Python as the same text and
-- attachment, and one Python writes reads in the example byte for byte.
local check = require "check"
local files = require "files"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local example = here .. "../../examples/mime_message.lua"
local PEER = "python3 '" .. here .. "../support/payload_peer.py'"

local function run(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  check.truthy(p:close(), command .. " succeeds")
  return out
end

files.write("att.bin", files.random_bytes(6151, 1252))
-- The example's text: Windows-1252 with é, è, en dash and euro sign, a
-- trailing space, CR LF line ends.
local text = "Caf\233 cr\232me \150 5 \128\r\nSecond line, ending in a space \r\n"
files.write("text.txt", text)

-- UVO writes, Python reads.
run(string.format("'%s' '%s' write uvo.eml att.bin", uvo_host, example))
check.eq(run(PEER .. " mail-check uvo.eml text.txt att.bin"),
  "True 2\nwindows-1252 quoted-printable True\natt.bin base64 True\nTrue\n", "Python reads UVO's message")
-- and the example reads its own message back.
local back = run(string.format("'%s' '%s' read uvo.eml", uvo_host, example))
local hex = text:gsub(".", function(c) return string.format("%02x", c:byte()) end)
check.truthy(back:find("text: windows-1252 " .. hex .. "\n", 1, true), "the text comes back byte for byte")
check.truthy(back:find("attachment att.bin: 6151 bytes, sha256 ", 1, true), "the attachment comes back")
check.truthy(not back:find("date: 0\n", 1, true) and not back:find("invalid", 1, true), "a date, no invalid part")

-- Python writes, UVO reads.
local expected = run(PEER .. " mail-write py.eml text.txt att.bin")
check.eq(run(string.format("'%s' '%s' read py.eml", uvo_host, example)), expected, "UVO reads Python's message")
