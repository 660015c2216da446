-- U+0000 in text arguments, command by command. A text argument is read by
-- its length and U+0000 in it is an ordinary character; a text result ends
-- before its first U+0000 (the host's texts cannot hold one); no decoder
-- makes U+0000 out of an escape; where decoded bytes become a text, the text
-- ends before the first 0 byte. Every argument below is passed as UTF-16
-- units, so the U+0000 reaches the command exactly as 4D would hand it over.
local check = require "check"
local net = require "net"

-- An ASCII string as a UTF-16 argument (each byte one unit, "\0" the unit 0).
local function Z(ascii)
  return uvo.utf16((ascii:gsub(".", "%0\0")))
end

local function call(name, ...)
  return check.no_leak(name, _G[name], ...)
end

local DATE = "Tue, 14 Nov 2023 22:13:20 GMT"

-- Commands whose results show how they read the U+0000: name, arguments,
-- the results expected (every result and out-parameter, in order), and what
-- the row shows.
local rows = {
  -- Encoders encode the 0 byte: a text cut at U+0000 would give "YQ", "a", ...
  { "UVO_EncodeBase64", { Z "a\0b", 0 }, { "YQBi" }, "Base64 encodes past U+0000" },
  { "UVO_EncodeURL", { Z "a\0b", 0 }, { "a%00b" }, "URL encodes U+0000 as %00" },
  { "UVO_EncodeQuotedPrintable", { Z "a\0b", 0 }, { "a=00b" }, "quoted-printable writes =00" },
  { "UVO_EncodeUU", { Z "a\0b" }, { "#80!B\r" }, "uuencoding encodes the 0 byte" },
  -- No decoder makes U+0000 out of an escape.
  { "UVO_DecodeURL", { Z "a%00b", 0 }, { "a%00b" }, "%00 stays as written" },
  { "UVO_DecodeQuotedPrintable", { Z "a=00b" }, { "a=00b" }, "=00 stays as written" },
  { "UVO_DecodeHTMLEntities", { Z "a&#0;b", 0 }, { "a&#0;b" }, "&#0; stays as written" },
  -- Decoded bytes that become a text end before the first 0 byte.
  { "UVO_DecodeBase64", { Z "YQBi" }, { "a" }, "Base64 text ends before the 0 byte" },
  { "UVO_DecodeUU", { Z "#80!B\r" }, { "a" }, "uudecoded text ends before the 0 byte" },
  -- U+0000 inside a decoder's input is a character like any other: not in
  -- the Base64 alphabet, so the whole text is invalid (a cut text "YQ"
  -- would have decoded to "a").
  { "UVO_DecodeBase64", { Z "YQ\0Bi" }, { "" }, "U+0000 is not a Base64 character" },
  -- Transforms read past U+0000; the text result then ends at it.
  { "UVO_Rot13Text", { Z "a\0b" }, { "n" }, "ROT13 result ends at U+0000" },
  { "UVO_EncodeHTMLEntities", { Z "<\0<", 0 }, { "&lt;" }, "HTML result ends at U+0000" },
  { "UVO_DecodeQuotedPrintable", { Z "=41\0=42" }, { "A" }, "quoted-printable result ends at U+0000" },
  -- A date with anything after it, U+0000 included, is not a date.
  { "UVO_ParseInternetDate", { Z(DATE) }, { 1700000000 }, "the date itself" },
  { "UVO_ParseInternetDate", { Z(DATE .. "\0") }, { 0 }, "a date followed by U+0000" },
  -- A BLOB search never finds a text holding U+0000 (the searched bytes end
  -- at a 0 byte); cut at U+0000 the search text "a" would be found at 1.
  { "UVO_BLOBFind", { "xab", 0, Z "a\0b", 0, 1 }, { -1, 0 }, "a search text with U+0000" },
  { "UVO_BLOBReplace", { "xab", 0, Z "a", Z "Q\0R", 0, 1 }, { 1, "xQ\0Rb", 1 }, "a replacement with U+0000" },
  -- Host names: no host is named with a 0 byte; cut, "localhost\0x" would
  -- have resolved to localhost.
  { "UVO_NameToAddress", { Z "localhost" }, { net.LOOPBACK }, "localhost resolves" },
  { "UVO_NameToAddress", { Z "localhost\0x" }, { 0 }, "a name with U+0000 resolves to nothing" },
  { "UVO_NameToAddress", { Z "\0" }, { 0 }, "U+0000 alone is not this machine" },
  { "UVO_StreamConnect", { Z "127.0.0.1\0x", 80, 0, 0, 0, 0, 0 }, { 0 }, "no connect to a name with U+0000" },
}

-- Paths: a path with U+0000 names no file (22 for the file codecs, which
-- check both paths before opening either).
local f = assert(io.open("plain.txt", "wb"))
f:write("plain")
f:close()
for _, name in ipairs({ "UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile", "UVO_EncodeBinHexFile",
                        "UVO_DecodeBinHexFile", "UVO_CompressFile", "UVO_DecompressFile" }) do
  rows[#rows + 1] = { name, { Z "plain.txt\0x", Z "out.bin" }, { 22 }, "a source path with U+0000" }
end
rows[#rows + 1] = { "UVO_ReadPictureFile", { Z "plain.txt\0x", 0, 0 }, { nil }, "a picture path with U+0000" }

for _, row in ipairs(rows) do
  local name, args, expected, what = table.unpack(row)
  local got = table.pack(call(name, table.unpack(args, 1, #args)))
  for i = 1, math.max(#expected, 1) do check.eq(got[i], expected[i], name .. ": " .. what) end
end
check.truthy(io.open("out.bin") == nil, "no output file was made")

-- Digests and ciphers read every unit of their texts.
local function digest_of(add, value)
  local context = UVO_DigestOpen(1)
  add(context, value, 1)
  return UVO_DigestClose(context, 1)
end
check.eq(digest_of(UVO_DigestAddText, Z "a\0b"), digest_of(UVO_DigestAddBLOB, "a\0b"), "a digest of the whole text")

local function encrypt(plain, key)
  local result, cipher = call("UVO_EncryptText", plain, key, 14, 1, Z "", nil, 1)
  check.eq(result, 0, "encrypted")
  return cipher
end
local KEY = "01234\0abc"
check.truthy(encrypt(Z "plain", Z(KEY)) ~= encrypt(Z "plain", Z "01234\0abd"),
             "the key's bytes after U+0000 count")
local result, plain = call("UVO_DecryptBLOB", encrypt(Z "a\0b", Z(KEY)), Z(KEY), 14, 1, Z "", 1)
check.eq(result, 0, "decrypted")
check.eq(plain:sub(1, 3), "a\0b", "the plain text's bytes after U+0000 were encrypted")

-- Text queues keep the whole text; the popped text ends at U+0000.
call("UVO_TextQueuePush", 77, Z "a\0b")
check.eq(call("UVO_TextQueuePop", 77, 0), "a", "a popped text ends at U+0000")
check.eq(UVO_TextQueueLength(77), 0, "popped")

-- Streams send every unit, through every transform; received bytes that
-- become a text end before the first 0 byte.
do
  local before = uvo.live_objects()
  local client, server = net.pair()
  local sends = {
    { Z "a\0b", 0, "a\0b" },                 -- UTF-8, no transform
    { Z "a\0\rb", 0x804, "a\0\r\nb" },       -- CR to CR LF
    { Z "a\0b", 0x880, "YQBi" },             -- Base64
    { Z "a\0b", 0xA00, "a=00b" },            -- quoted-printable
    { Z "a\0&lt;", 0x820, "a\0<" },          -- HTML entities decoded
  }
  for _, s in ipairs(sends) do
    check.eq(call("UVO_StreamSendText", client, s[1], 0, s[2]), 0, "sent with flags " .. s[2])
    local n, bytes = UVO_StreamReceiveBLOB(server, nil, #s[3], 0, 2, "", 300)
    check.eq(bytes, s[3], "bytes on the wire with flags " .. s[2])
    check.eq(n, #s[3], "count with flags " .. s[2])
  end

  -- (the pushed-back bytes are held by the stream until they are read)
  check.eq(UVO_StreamPushBackText(server, Z "x\0y", 0, 0), 3, "pushed back")
  local n, bytes = UVO_StreamReceiveBLOB(server, nil, 3, 0, 2, "", 300)
  check.eq(bytes, "x\0y", "pushed-back bytes")

  UVO_StreamSendText(client, "p\0q\r\n", 0, 0)
  local count, text = UVO_StreamReceiveText(server, "", 5, 0, 0, "", 300)
  check.eq(count, 5, "every byte received")
  check.eq(text, "p", "a received text ends before the 0 byte")

  -- A path with U+0000 names no file.
  check.eq(call("UVO_StreamSendFile", client, Z "plain.txt\0x", 0, 0, 0, 0), 2, "send of a path with U+0000")
  UVO_StreamRelease(client, 0)
  UVO_StreamRelease(server, 0)
  check.eq(uvo.live_objects().handles, before.handles, "the streams left no handle behind")
end

do
  local a = UVO_DatagramOpen(0, 0, net.LOOPBACK, 0)
  local b = UVO_DatagramOpen(0, 0, net.LOOPBACK, 0)
  check.eq(call("UVO_DatagramSendText", a, Z "a\0b", net.LOOPBACK, net.local_port(b)), 0, "datagram sent")
  local n, bytes = UVO_DatagramReceiveBLOB(b, nil, 60)
  check.eq(bytes, "a\0b", "the datagram holds every unit")
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
end

print("text arguments: ok")
