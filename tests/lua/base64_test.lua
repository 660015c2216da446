-- Base64 commands from end to end through the host stand-in.
local check = require "check"

local encode_cases = {
  -- text, options, expected
  { "", 1, "" }, { "", 0, "" },
  { "A", 1, "QQ==" }, { "A", 0, "QQ" },
  { "AB", 1, "QUI=" }, { "AB", 0, "QUI" },
  { "ABC", 1, "QUJD" }, { "ABC", 0, "QUJD" },
  { "é", 1, "w6k=" },
  { "A", 3, "QQ==" }, { "A", -2, "QQ" }, { "A", -1, "QQ==" },   -- only bit 0 counts
  { "𝄞", 1, "8J2Eng==" },                                        -- outside the BMP: 4 UTF-8 bytes
}
for _, c in ipairs(encode_cases) do
  local got = check.no_leak("encode", UVO_EncodeBase64, c[1], c[2])
  check.eq(got, c[3], string.format("UVO_EncodeBase64(%q, %d)", c[1], c[2]))
end

local decode_cases = {
  { "", "" },
  { "QQ", "A" }, { "QQ=", "A" }, { "QQ==", "A" },
  { "Q", "" },
  { "QUJD\r\nREVG", "ABCDEF" }, { "QU\nJD", "ABC" },
  { "QUJD REVG", "" }, { "QUJD\tREVG", "" },
  { "QUJD=!!", "ABC" },
  { "QR==", "A" },
  { "-_-_", "" }, { "QUJD_", "" },
  { "w6k=", "é" },
  { "QUJD√", "" },
}
for _, c in ipairs(decode_cases) do
  local got = check.no_leak("decode", UVO_DecodeBase64, c[1])
  check.eq(got, c[2], string.format("UVO_DecodeBase64(%q)", c[1]))
end

-- No line breaks however long the text.
local long = string.rep("x", 1000)
local encoded = UVO_EncodeBase64(long, 1)
check.eq(#encoded, 1336, "length of 1000 bytes encoded")
check.truthy(not encoded:find("[\r\n]"), "no line breaks")

-- Random texts (outside the BMP too) come back unchanged.
math.randomseed(7)
local pieces = { "a", "Z", "0", "+", "é", "€", "漢", "𝄞", "\n", " ", "~" }
for _ = 1, 200 do
  local t = {}
  for _ = 1, math.random(0, 40) do t[#t + 1] = pieces[math.random(#pieces)] end
  local text = table.concat(t)
  for _, pad in ipairs({ 0, 1 }) do
    check.eq(UVO_DecodeBase64(UVO_EncodeBase64(text, pad)), text, "round trip")
  end
end

-- Host failures while converting: an empty result, nothing leaked.
uvo.fail("ConvertCharset", 1)
check.eq(check.no_leak("encode with a failed conversion", UVO_EncodeBase64, "ABC", 1), "", "failed conversion")
check.eq(uvo.fired("ConvertCharset"), 1, "the conversion failed")
uvo.fail("SetUnistring", 1)
check.eq(check.no_leak("encode with a failed text store", UVO_EncodeBase64, "ABC", 1), "", "failed text store")
check.eq(uvo.fired("SetUnistring"), 1, "the text store failed")
uvo.clear_failures()
check.eq(UVO_EncodeBase64("ABC", 1), "QUJD", "after failures")
