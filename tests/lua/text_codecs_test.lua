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

-- Every command answers empty, zero, negative and extreme arguments.
local modes = { 0, 1, 2, 3, -1, 2147483647, -2147483648 }
local texts = { "", "%", "=", "&#", "<", "\r", "\n", "`", "&#0;", string.rep("&", 1000) }
for _, t in ipairs(texts) do
  for _, m in ipairs(modes) do
    for _, name in ipairs({ "UVO_EncodeURL", "UVO_DecodeURL", "UVO_EncodeHTMLEntities",
                            "UVO_DecodeHTMLEntities", "UVO_EncodeQuotedPrintable" }) do
      check.eq(type(call(name, t, m)), "string", name)
    end
  end
  for _, name in ipairs({ "UVO_DecodeQuotedPrintable", "UVO_EncodeUU", "UVO_DecodeUU", "UVO_Rot13Text" }) do
    check.eq(type(call(name, t)), "string", name)
  end
end
for _, b in ipairs({ "", false }) do
  local _, out = call("UVO_Rot13BLOB", b or nil)
  check.eq(out, b or nil, "ROT13 of an empty BLOB or none")
end

-- A host that cannot store a text: the result is the empty text.
uvo.fail("SetUnistring", 1)
check.eq(call("UVO_EncodeHTMLEntities", "<", 0), "", "a failed store")
uvo.clear_failures()
print("text codecs: ok")
