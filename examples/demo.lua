-- A short tour of UVO through the host stand-in.
local text = "UVO speaks for 4D: é, ü, 漢字"
local encoded = UVO_EncodeBase64(text, 1)
print("Base64:  " .. encoded)
local decoded = UVO_DecodeBase64(encoded)
print("decoded: " .. decoded)
assert(decoded == text, "Base64 round trip failed")
print(string.format("host objects alive: %d handles, %d texts", uvo.live_objects().handles, uvo.live_objects().texts))
