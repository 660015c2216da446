-- Byte codecs, SHA-2 and keyed digests, in-memory compression and the mail
-- and RFC 3339 date forms, against Python's base64, quopri, hashlib, hmac,
-- zlib, gzip, email.utils and datetime.
local check = require "check"
local files = require "files"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local PEER = "TZ=UTC python3 '" .. here .. "../support/payload_peer.py'"

local function peer(...)
  local p = assert(io.popen(PEER .. " " .. table.concat({ ... }, " ")))
  local out = p:read("a")
  assert(p:close(), "payload_peer.py " .. table.concat({ ... }, " ") .. " failed")
  return out
end

-- Lists of results compared as their printed forms (holes and all).
local function listed(t)
  local n, out = 0, {}
  for k in pairs(t) do n = math.max(n, k) end
  for i = 1, n do
    local v = t[i]
    out[i] = type(v) == "string" and string.format("%q", v) or tostring(v)
  end
  return table.concat(out, ", ")
end
local function same(actual, expected, what) check.eq(listed(actual), listed(expected), what) end

local random_bytes = files.random_bytes

local sizes = { 0, 1, 2, 3, 56, 57, 58, 6151, 100000 }

-- Base64: every size and option against Python, and back.
for _, n in ipairs(sizes) do
  local data = random_bytes(n, n)
  files.write("b64", data)
  peer("base64", "b64")
  for _, c in ipairs { { 1, ".std" }, { 5, ".url" }, { 3, ".mime" }, { 0, ".nopad" } } do
    local r, encoded = check.no_leak("encode", UVO_EncodeBase64BLOB, data, c[1])
    check.eq(r, 0, "encode result")
    check.eq(encoded, files.read("b64" .. c[2]), "Base64 " .. c[2] .. " of " .. n .. " bytes")
    local d, decoded, at = check.no_leak("decode", UVO_DecodeBase64BLOB, encoded, c[1] & 4)
    same({ d, at }, { 0, -1 }, "decode result " .. c[2])
    check.truthy(decoded == data, "Base64 " .. c[2] .. " of " .. n .. " bytes decodes back")
  end
end

-- Where invalid input goes wrong; the BLOB stays as it was.
local invalid = {
  -- input, options, offset
  { "AAEC /w==", 0, 4 }, { "AAEC-_8=", 0, 4 }, { "AAEC+/8=", 4, 4 }, { "QQ=A", 0, 3 },
  { "QQ=", 0, 3 }, { "Q===", 0, 1 }, { "QUJDR", 0, 4 }, { "=", 0, 0 }, { "QUJD\r\nR\r\n", 0, 6 },
  { "QQ==QQ==", 0, 4 }, { "QUJ\0", 0, 3 },
}
for _, c in ipairs(invalid) do
  local r, data, at = check.no_leak("invalid", UVO_DecodeBase64BLOB, c[1], c[2])
  same({ r, data, at }, { -2, c[1], c[3] }, string.format("decoding %q", c[1]))
end
for _, c in ipairs { { "", "" }, { "QQ", "A" }, { "QQ==\r\n", "A" }, { "-_8", "\251\255" } } do
  local r, data, at = UVO_DecodeBase64BLOB(c[1], c[1]:find("[-_]") and 4 or 0)
  same({ r, data, at }, { 0, c[2], -1 }, string.format("decoding %q", c[1]))
end
same({ UVO_DecodeBase64BLOB(nil, 0) }, { 0, nil, -1 }, "no BLOB")

-- Quoted-printable: UVO's encoding read by Python, Python's read by UVO.
for _, n in ipairs(sizes) do
  local data = random_bytes(n, n + 1) .. "caf\233 \r\n\t=\r\nend "
  local r, encoded = UVO_EncodeQuotedPrintableBLOB(data, 0)
  check.eq(r, 0, "QP encode")
  check.truthy(not encoded:find("[^\r\n\t -~]"), "QP output is printable ASCII")
  for line in encoded:gmatch("[^\n]*") do check.truthy(#line <= 77, "QP line of at most 76 characters") end
  files.write("qp", data)
  files.write("qp.uvo", encoded)
  check.eq(peer("qp", "qp", "qp.uvo"), "True True\n", "Python reads UVO's QP of " .. n .. " bytes")
  local invalidCount, decoded, at = check.no_leak("QP decode", UVO_DecodeQuotedPrintableBLOB, files.read("qp.py"))
  same({ invalidCount, at }, { 0, -1 }, "Python's QP decodes cleanly")
  check.truthy(decoded == data, "UVO reads Python's QP of " .. n .. " bytes")
  check.truthy(select(2, UVO_DecodeQuotedPrintableBLOB(encoded)) == data, "QP round trip")
end
for _, c in ipairs {
  -- input, decoded, invalid count, first invalid offset
  { "caf=E9", "caf\233", 0, -1 }, { "=00=ff=FF", "\0\255\255", 0, -1 }, { "a=\r\nb=\nc=\rd", "abcd", 0, -1 },
  { "=G1=", "=G1=", 2, 0 }, { "x=4", "x=4", 1, 1 }, { "=\r", "", 0, -1 },
} do
  same({ UVO_DecodeQuotedPrintableBLOB(c[1]) }, { c[3], c[2], c[4] }, string.format("QP %q", c[1]))
end

-- SHA-2 and keyed digests against hashlib and hmac, fed in pieces.
local codes = { sha224 = 224, sha256 = 256, sha384 = 384, sha512 = 512, sha1 = 1, md5 = 5 }
for _, n in ipairs { 0, 3, 200, 70000 } do
  local data, key = random_bytes(n, 3 * n), random_bytes(n % 150 + 1, n)
  files.write("digest", data)
  files.write("key", key)
  for name, plain, keyed in peer("digest", "digest", "key"):gmatch("(%w+) (%x+) (%x+)") do
    local id, kid = UVO_DigestOpen(codes[name]), UVO_DigestOpenKeyed(codes[name], key)
    check.truthy(id ~= 0 and kid ~= 0, "open " .. name)
    for i = 1, n, 997 do
      UVO_DigestAddBLOB(id, data:sub(i, i + 996))
      UVO_DigestAddBLOB(kid, data:sub(i, i + 996))
    end
    check.eq(UVO_DigestClose(id, 1), plain, name .. " of " .. n .. " bytes")
    check.eq(UVO_DigestClose(kid, 1), keyed, "HMAC-" .. name .. " of " .. n .. " bytes")
  end
end
-- RFC 4231 test cases 1, 2, 3, 6 (key longer than the block) and 7.
local function hex(s) return (s:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
local rfc4231 = {
  { string.rep("\11", 20), "Hi There",
    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854" },
  { "Jefe", "what do ya want for nothing?",
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737" },
  { string.rep("\170", 20), string.rep("\221", 50),
    "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
    "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb" },
  { string.rep("\170", 131), "Test Using Larger Than Block-Size Key - Hash Key First",
    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
    "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598" },
  { string.rep("\170", 131),
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
    "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
    "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58" },
}
for i, v in ipairs(rfc4231) do
  for code, expected in pairs { [256] = v[3], [512] = v[4] } do
    local id = UVO_DigestOpenKeyed(code, v[1])
    UVO_DigestAddBLOB(id, v[2])
    check.eq(UVO_DigestClose(id, 1), expected, "RFC 4231 case " .. i .. " SHA-" .. code)
  end
end
same({ UVO_DigestOpenKeyed(100, "k"), UVO_DigestOpenKeyed(101, "k"), UVO_DigestOpenKeyed(7, "k") }, { 0, 0, 0 },
  "checksums and unknown codes have no keyed form")
local empty = UVO_DigestOpenKeyed(256, nil)
check.eq(UVO_DigestClose(empty, 1), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", "empty key, no data")
check.eq(UVO_DigestClose(UVO_DigestOpenKeyed(256, "k"), 0), "", "a keyed context discarded")
check.eq(UVO_DigestClose(UVO_DigestOpen(256), 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "SHA-256 of nothing")

-- Compression: byte for byte what Python's zlib writes, in all three
-- formats; Python reads UVO's; concatenated members; cut and corrupt data.
local text = {}
for i = 1, 30000 do text[i] = "word" .. (i * 7919 % 500) .. (i % 9 == 0 and "\n" or " ") end
local compressible = table.concat(text)
for _, level in ipairs { 1, 6, 9 } do
  files.write("z", compressible)
  peer("compress", "z", level)
  for format = 0, 2 do
    local r, packed = check.no_leak("compress", UVO_CompressBLOB, compressible, format, level)
    check.eq(r, 0, "compress result")
    local expected = files.read("z." .. format)
    -- gzip's header names the system: zlib writes 3 (Unix) on Linux, 10 on Windows
    if format == 0 and check.windows then expected = expected:sub(1, 9) .. "\10" .. expected:sub(11) end
    check.truthy(packed == expected, "format " .. format .. " level " .. level .. " as zlib writes it")
    files.write("z.uvo" .. format, packed)
    local d, back = check.no_leak("decompress", UVO_DecompressBLOB, packed, format, #compressible)
    check.truthy(d == 0 and back == compressible, "format " .. format .. " level " .. level .. " decompresses")
  end
  check.eq(peer("decompress", "z"), "True True True\n", "Python reads UVO's formats")
end
check.eq(select(2, UVO_CompressBLOB("abc", 0, 0)), select(2, UVO_CompressBLOB("abc", 0, 6)), "level 0 means 6")
local gz, gz2 = select(2, UVO_CompressBLOB("first ", 0, 6)), select(2, UVO_CompressBLOB("second", 0, 1))
same({ UVO_DecompressBLOB(gz .. gz2, 0, 0) }, { 0, "first second" }, "two members")
same({ UVO_DecompressBLOB(gz .. gz2, 3, 12) }, { 0, "first second" }, "two members, header format")
same({ UVO_DecompressBLOB(gz .. gz2, 3, 11) }, { -8, gz .. gz2 }, "over the limit by one byte")
same({ UVO_DecompressBLOB(gz .. "trailing", 0, 0) }, { 0, "first " }, "bytes after the last member")
local zl = select(2, UVO_CompressBLOB(compressible, 1, 6))
for cut = 1, #zl - 1, 97 do
  check.eq(UVO_DecompressBLOB(zl:sub(1, cut), 1, 0), -7, "zlib data cut at " .. cut)
end
check.eq(UVO_DecompressBLOB(zl:sub(1, 2) .. string.rep("\255", 40) .. zl:sub(43), 1, 0), -3, "corrupt data")
check.eq(UVO_DecompressBLOB(zl:sub(1, -2) .. string.char(zl:byte(-1) ~ 1), 1, 0), -3, "wrong checksum")
check.eq(UVO_DecompressBLOB("not compressed at all", 0, 0), -3, "not gzip")
check.eq(UVO_DecompressBLOB("", 0, 0), -7, "empty data")
same({ UVO_DecompressBLOB(zl, 7, 0), UVO_DecompressBLOB(zl, 1, -1), (UVO_CompressBLOB("a", 3, 6)) }, { -1, -1, -1 },
  "unknown format, negative limit")
-- A 1 GiB bomb of about 1 MiB: refused under a 100 MB limit, decoded under 1.5 GB.
peer("bomb", "bomb.gz", 1024)
local bomb = files.read("bomb.gz")
check.truthy(#bomb < 1100000, "the bomb is small")
check.eq(check.no_leak("bomb over the limit", UVO_DecompressBLOB, bomb, 0, 100000000), -8, "the bomb is refused")
local r, whole = UVO_DecompressBLOB(bomb, 0, 1500000000)
same({ r, #whole }, { 0, 1073741824 }, "the bomb within the limit")
local sum = UVO_DigestOpen(256)
UVO_DigestAddBLOB(sum, whole)
check.eq(UVO_DigestClose(sum, 1), "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14", "1 GiB of zeros")
whole = nil
collectgarbage()

-- Dates as mail writes them, against email.utils.parsedate_to_datetime.
local mail = {
  "Tue, 15 Dec 2026 00:28:50 +0000 (UTC)", "Mon, 14 Dec 2026 23:00:00 +0100 (CET)",
  "Sat,  1 Jan 2000\r\n 10:00:00 -0500 (EST)", " 01 Jan 2000 00:00 GMT ", "1 Jan 2000 00:00:00 (c (nested) \\) ) UT",
  "Fri, 21 Nov 1997 09:55:06 -0600", "Fri, 21 Nov 1997 09:55:06 EDT", "21 Nov 97 09:55:06 PST",
  "21 Nov 1997 09:55:06 Z", "21 Nov 1997 09:55:06 CDT (Central)", "Thu, 1 Jan 1970 00:00:00 MST",
}
files.write("mail", table.concat(mail, "\0"))
local i = 0
for expected in peer("mail-dates", "mail"):gmatch("[^\n]+") do
  i = i + 1
  check.eq(tostring(UVO_ParseInternetDate(mail[i])), expected, string.format("%q as Python reads it", mail[i]))
end
check.eq(i, #mail, "Python read every mail date")
for _, c in ipairs {
  { "Fri, 21 Nov 1997 09 : 55 : 06 -0600", 880127706 },  -- the old grammar's spaces, which Python refuses
  { "Fri , 21 Nov 1997 09:55:06 EDT", 880120506 },
  { "21 Nov 1997 09:55:06 A", 880106106 }, { "21 Nov 1997 09:55:06 y", 880106106 }, { "21 Nov 1997 09:55:06 J", 0 },
  { "1 Jan 2000 00:00 GMT (unclosed", 0 }, { "1 Jan 2000 00:00 gmt", 0 }, { "(only a comment)", 0 },
} do
  check.eq(UVO_ParseInternetDate(c[1]), c[2], string.format("%q", c[1]))
end
-- The zone-name option writes a comment the parser reads.
for _, t in ipairs { 0, 946684800, 1700000000, 1719835200 } do
  local written = UVO_FormatInternetDate(t, 0, 1)
  check.truthy(written:match("[+-]%d%d%d%d %(.+%)$") or written:match("[+-]%d%d%d%d$"), "zone name as a comment: " .. written)
  check.eq(UVO_ParseInternetDate(written), t, "reads back " .. written)
end

-- RFC 3339 against datetime.fromisoformat.
local iso = {
  "2000-01-01T00:00:00Z", "2000-01-01T01:00:00.25+01:00", "2023-11-14T22:13:20.123456-05:30",
  "1999-12-31 23:59:59.9+00:00", "2024-02-29T12:00:00Z", "2038-01-19T03:14:07Z",
}
files.write("iso", table.concat(iso, "\0"))
i = 0
for seconds, ms in peer("iso-dates", "iso"):gmatch("(%S+) (%S+)\n") do
  i = i + 1
  local got, gotMs = UVO_ParseRFC3339Date(iso[i])
  same({ tostring(got), tostring(gotMs) }, { seconds, ms }, string.format("%q as Python reads it", iso[i]))
end
check.eq(i, #iso, "Python read every RFC 3339 date")
for _, bad in ipairs { "2000-02-30T00:00:00Z", "2000-01-01T00:00:00", "2000-01-01T24:00:00Z", "2000-1-01T00:00:00Z",
  "2000-01-01T00:00:00.Z", "2000-01-01T00:00:00+0100", "2000-01-01T00:00:00Z ", "" } do
  same({ UVO_ParseRFC3339Date(bad) }, { 0, 0 }, string.format("%q is refused", bad))
end
check.eq(UVO_ParseRFC3339Date("1969-12-31T23:59:59Z"), -1, "before 1970")
check.eq(UVO_ParseRFC3339Date("2024-02-29t12:00:00z"), 1709208000, "lower-case t and z")
check.eq(UVO_ParseRFC3339Date("2016-12-31T23:59:60Z"), 1483228800, "a leap second is the next second")
for _, t in ipairs { 0, 946684800, 1700000000, 2147483647 } do
  for _, ms in ipairs { 0, 7, 999 } do
    for _, utc in ipairs { 0, 1 } do
      local written = UVO_FormatRFC3339Date(t, utc, ms)
      same({ UVO_ParseRFC3339Date(written) }, { t, ms }, "reads back " .. written)
    end
  end
end
same({ UVO_FormatRFC3339Date(0, 1, 1000), UVO_FormatRFC3339Date(0, 1, -1) }, { "", "" }, "milliseconds out of range")
check.eq(UVO_FormatRFC3339Date(1700000000, 1, 5), "2023-11-14T22:13:20.005Z", "milliseconds written")

-- Host failures: the BLOB commands report them and leak nothing.
uvo.fail("SetHandleSize", 1)
local failed = check.no_leak("failed resize", UVO_EncodeBase64BLOB, "abc", 1)
check.truthy(failed ~= 0, "a refused resize is reported")
uvo.clear_failures()

-- The binary bit through the send and receive commands, in two host
-- processes: the wire carries exactly Python's MIME Base64 of the whole
-- (and its quoted-printable decodes in Python), and the receiver decodes
-- Python's encoding back into the bytes, whatever pieces the wire cut.
local net = require "net"
local attachment = random_bytes(200003, 99)
files.write("att", attachment)
peer("base64", "att")
local mime = files.read("att.mime")
for _, c in ipairs {
  { send = 0x8080, wire = mime, receive = 0x8100, python = mime },
  { send = 0x8200, receive = 0x8400 },
} do
  local client, server = net.pair()
  local wire
  local receiver = uvo.spawn(function()
    local _, blob = UVO_StreamReceiveBLOB(server, nil, 0, 0, 2, "", 600)
    wire = blob
  end)
  check.eq(UVO_StreamSendBLOB(client, attachment, 0, c.send, 0, 0), 0, string.format("send with 0x%x", c.send))
  UVO_StreamClose(client)
  uvo.join(receiver)
  if c.wire then
    check.truthy(wire == c.wire, "the wire holds Python's MIME Base64 of the whole")
  else
    files.write("att.uvo", wire)
    check.eq(peer("qp", "att", "att.uvo"), "True True\n", "Python reads the quoted-printable sent")
  end
  UVO_StreamRelease(client, 0)
  UVO_StreamRelease(server, 0)

  client, server = net.pair()
  local got
  receiver = uvo.spawn(function()
    local _, blob = UVO_StreamReceiveBLOB(server, nil, 0, c.receive, 2, "", 600)
    got = blob
  end)
  check.eq(UVO_StreamSendBLOB(client, c.python or files.read("att.py"), 0, 0, 0, 0), 0, "send Python's encoding")
  UVO_StreamClose(client)
  uvo.join(receiver)
  check.truthy(got == attachment, string.format("received with 0x%x: the attachment byte for byte", c.receive))
  UVO_StreamRelease(client, 0)
  UVO_StreamRelease(server, 0)
end
