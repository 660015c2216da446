-- The file commands as a 4D method uses them: wrap, unwrap and compress
-- files in a folder, from two host processes at once, and the picture
-- commands between a picture variable, a BLOB and a file.
local check = require "check"

local folder = os.tmpname()
os.remove(folder)
assert(os.execute("mkdir -p '" .. folder .. "'"))
local function path(name) return folder .. "/" .. name end
local function write(name, bytes)
  local f = assert(io.open(path(name), "wb")); f:write(bytes); f:close()
end
local function read(name)
  local f = io.open(path(name), "rb")
  if not f then return nil end
  local bytes = f:read("a"); f:close()
  return bytes
end

-- Distinct contents for each process, several chunks long.
local function content(seed, size)
  local parts, x = {}, seed
  for i = 1, size // 4 do
    x = (x * 1103515245 + 12345) % 2147483648
    parts[i] = string.pack("<I4", x)
  end
  return table.concat(parts)
end

local pairs_of_commands = {
  { "UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile" },
  { "UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile" },
  { "UVO_CompressFile", "UVO_DecompressFile" },
}

-- Two processes run every pair on their own files at the same time; the
-- commands give turns between chunks, so the two interleave.
local results = {}
local function worker(name, seed)
  write(name, content(seed, 200000))
  for _, pair in ipairs(pairs_of_commands) do
    -- (the call yields: its result is taken before the shared list is touched)
    local encoded = _G[pair[1]](path(name), path(name .. ".enc"), 9)
    results[#results + 1] = { name, pair[1], encoded }
    local decoded = _G[pair[2]](path(name .. ".enc"), path(name .. ".back"))
    results[#results + 1] = { name, pair[2], decoded }
    check.eq(read(name .. ".back"), read(name), name .. " after " .. pair[2])
  end
end
local before = uvo.live_objects()
uvo.spawn(worker, "first", 1)
uvo.spawn(worker, "second", 2)
uvo.join()
for _, r in ipairs(results) do check.eq(r[3], 0, r[1] .. " " .. r[2]) end
check.eq(#results, 12, "every call ran")
local after = uvo.live_objects()
check.eq(after.handles, before.handles, "handles")
check.eq(after.texts, before.texts, "texts")

-- Failures come back as numbers; a failed decoding leaves no file.
check.eq(check.no_leak("missing", UVO_EncodeBinHexFile, path("missing"), path("x")), 2, "missing input")
check.eq(check.no_leak("empty path", UVO_CompressFile, "", path("x"), 6), 2, "empty path")
write("not-binhex", "(This file must be converted with BinHex 4.0)\r:!!!!\r")
check.eq(check.no_leak("cut", UVO_DecodeBinHexFile, path("not-binhex"), path("x")), -7, "cut BinHex data")
check.eq(read("x"), nil, "no output after a failure")

-- A picture to a BLOB, to a file and back.
local png = "\137PNG\r\n\26\n\0\0\0\13IHDR\0\0\0\5\0\0\0\7\8\6\0\0\0"
local picture = uvo.picture(png)
local size, z1, z2, height, width, format = check.no_leak("info", UVO_PictureInfo, picture)
check.same({ size, z1, z2, height, width, format }, { #png, 0, 0, 7, 5, 4 }, "picture info")
check.eq(check.no_leak("to BLOB", UVO_PictureToBLOB, picture), png, "picture bytes")
check.eq(check.no_leak("write", UVO_WritePictureFile, picture, path("logo"), 0, 0, 1), 0, "write")
check.eq(#read("logo.png"), 512 + #png, "header and data")
local back = check.no_leak("read", UVO_ReadPictureFile, path("logo.png"), 0, 0, 1)
check.eq(back[1].data, png, "picture read back")

os.execute("rm -rf '" .. folder .. "'")
