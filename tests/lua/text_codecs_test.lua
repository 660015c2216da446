-- The text codec commands as a host method calls them: HTML entities, URL,
-- quoted-printable, uuencode and ROT13, each checked for what it returns and
-- for host objects left behind.
local check = require "check"

local function call(name, ...)
  return check.no_leak(name, _G[name], ...)
end

-- Documented results.
check.eq(call("UVO_EncodeURL", "a b&c/é", 0), "a+b%26c%2F%C3%A9", "URL mode 0")
check.eq(call("UVO_EncodeURL", "a b&c/é", 1), "a%20b&c/%C3%A9", "URL mode 1")
check.eq(call("UVO_EncodeURL", "a b&c/é", 3), "", "URL mode 3")
check.eq(call("UVO_DecodeURL", "a+b%2B%C3%A9", 0), "a b+é", "URL decoding")
check.eq(call("UVO_DecodeURL", "a+b%2B%C3%A9", 1), "a+b+é", "URL decoding keeping +")
check.eq(call("UVO_EncodeHTMLEntities", 'a<b & "c"', 0), "a&lt;b &amp; &quot;c&quot;", "HTML mode 0")
check.eq(call("UVO_DecodeHTMLEntities", "&lt;b&gt;x&lt;/b&gt;", 2), "x", "HTML mode 2")
check.eq(call("UVO_DecodeHTMLEntities", "&lt;b&gt;x&lt;/b&gt;", 1), "&lt;b&gt;x&lt;/b&gt;", "HTML mode 1")
check.eq(call("UVO_EncodeQuotedPrintable", "a=b é", 0), "a=3Db =C3=A9", "QP encoding")
check.eq(call("UVO_DecodeQuotedPrintable", "a=\r\nb=C3=A9"), "abé", "QP decoding")
check.eq(call("UVO_EncodeUU", "A"), "!00``\r", "uuencoding")
check.eq(call("UVO_DecodeUU", "!00``\r\r!00``\r"), "AA", "uudecoding skips an empty line")
check.eq(call("UVO_DecodeUU", "begin 644 x\r!00``\r"), "", "uudecoding a begin line")
check.eq(call("UVO_Rot13Text", "Hello, World!"), "Uryyb, Jbeyq!", "ROT13")
local _, blob = call("UVO_Rot13BLOB", "Hello\0\255")
check.eq(blob, "Uryyb\0\255", "ROT13 of a BLOB")

-- Round trips of a text with characters from every UTF-8 length class.
local text = "a b+c%d=e&f<g>h\"i'j\r\nk\tl é ÿ € 漢 😀 \u{10FFFF}"
for mode = 0, 2 do
  local keepPlus = mode == 1 and 1 or 0
  check.eq(call("UVO_DecodeURL", call("UVO_EncodeURL", text, mode), keepPlus), text, "URL round trip " .. mode)
end
check.eq(call("UVO_DecodeHTMLEntities", call("UVO_EncodeHTMLEntities", text, 0), 0), text, "HTML round trip")
check.eq(call("UVO_DecodeQuotedPrintable", call("UVO_EncodeQuotedPrintable", text, 0)), text, "QP round trip")
check.eq(call("UVO_DecodeQuotedPrintable", call("UVO_EncodeQuotedPrintable", text, 2)), text, "QP line mode")
check.eq(call("UVO_DecodeUU", call("UVO_EncodeUU", text)), text, "uu round trip")

-- Every command answers empty, zero, negative and extreme arguments: the
-- modes a command does not name act as the one it falls back to, and what
-- the encoders write decodes back to the text.
local modes = { 0, 1, 2, 3, 4, 5, 6, 7, -1, 2147483647, -2147483648 }
local texts = { "", "%", "=", "&#", "<", "\r", "\n", "`", "&#0;", string.rep("&", 1000) }
for _, t in ipairs(texts) do
  local what = string.format("%q", t:sub(1, 8))
  for _, m in ipairs(modes) do
    local url = m & ~4
    local encoded = call("UVO_EncodeURL", t, m)
    if url >= 0 and url <= 2 then
      check.eq(call("UVO_DecodeURL", encoded, url == 1 and 1 or 0), t, "URL round trip " .. m .. " " .. what)
    else
      check.eq(encoded, "", "URL mode " .. m .. " " .. what)
    end
    check.eq(call("UVO_DecodeURL", t, m), call("UVO_DecodeURL", t, m & 1), "URL decoding mode " .. m .. " " .. what)
    local html = (m == 0 or m == 2) and m or 1
    check.eq(call("UVO_EncodeHTMLEntities", t, m), call("UVO_EncodeHTMLEntities", t, html), "HTML mode " .. m .. " " .. what)
    check.eq(call("UVO_DecodeHTMLEntities", t, m), call("UVO_DecodeHTMLEntities", t, (m == 1 or m == 2) and m or 0),
             "HTML decoding mode " .. m .. " " .. what)
    check.eq(call("UVO_EncodeQuotedPrintable", t, m), call("UVO_EncodeQuotedPrintable", t, m & 2), "QP options " .. m)
  end
  check.eq(call("UVO_DecodeHTMLEntities", call("UVO_EncodeHTMLEntities", t, 0), 0), t, "HTML round trip " .. what)
  check.eq(call("UVO_DecodeQuotedPrintable", call("UVO_EncodeQuotedPrintable", t, 0)), t, "QP round trip " .. what)
  check.eq(call("UVO_DecodeUU", call("UVO_EncodeUU", t)), t, "uu round trip " .. what)
  check.eq(call("UVO_Rot13Text", call("UVO_Rot13Text", t)), t, "ROT13 twice " .. what)
end
for _, b in ipairs({ "", false }) do
  local _, out = call("UVO_Rot13BLOB", b or nil)
  check.eq(out, b or nil, "ROT13 of an empty BLOB or none")
end

-- A host that cannot store a text: the result is the empty text.
uvo.fail("SetUnistring", 1)
check.eq(call("UVO_EncodeHTMLEntities", "<", 0), "", "a failed store")
check.eq(uvo.fired("SetUnistring"), 1, "the store failed")
uvo.clear_failures()

-- Texts as UTF-16 units, unpaired surrogates included.
local function u16(...)
  local out = {}
  for _, unit in ipairs({ ... }) do out[#out + 1] = string.pack("<I2", unit) end
  return table.concat(out)
end
check.eq(call("UVO_EncodeURL", uvo.utf16(u16(0x61, 0xD800, 0x62, 0xDC00)), 0), "ab", "a lone surrogate is dropped")
check.eq(call("UVO_EncodeURL", uvo.utf16(u16(0xD83D, 0xDE00)), 0), "%F0%9F%98%80", "a surrogate pair")
local old = uvo.utf16_results(true)
check.eq(old, false, "texts come back in UTF-8 unless asked")
check.eq(call("UVO_Rot13Text", uvo.utf16(u16(0x41, 0xDC00, 0x7A, 0xD800))), u16(0x4E, 0xDC00, 0x6D, 0xD800),
         "ROT13 keeps lone surrogates as they are")
check.eq(call("UVO_EncodeHTMLEntities", "\u{E9}", 0), u16(0x26, 0x65, 0x61, 0x63, 0x75, 0x74, 0x65, 0x3B),
         "a UTF-8 argument with a UTF-16 result")
check.eq(uvo.utf16_results(old), true, "the setting")
print("text codecs: ok")
