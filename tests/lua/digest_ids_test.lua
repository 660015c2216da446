-- Digest context ids in a freshly loaded plug-in: 1, 2, 3 ... in order of
-- opening, never reused while the counter has not gone round.
local check = require "check"

check.eq(UVO_DigestOpen(5), 1, "first id")
check.eq(UVO_DigestOpen(1), 2, "second id")
check.eq(UVO_DigestClose(1, 1), "d41d8cd98f00b204e9800998ecf8427e", "MD5 of nothing")
check.eq(UVO_DigestOpen(100), 3, "closing 1 does not free the id for reuse")
check.eq(UVO_DigestOpen(7), 0, "refused code takes no id")
check.eq(UVO_DigestOpen(101), 4, "next id after a refusal")
-- Contexts are shared by host processes: one opens and feeds, another closes.
local id = UVO_DigestOpen(9)
local p = uvo.spawn(function() UVO_DigestAddText(id, "abc", 1) end)
uvo.join(p)
check.eq(UVO_DigestClose(id, 1), "a9993e364706816aba3e25717850c26c9cd0d89d", "SHA-1 of abc across processes")
print("digest ids: ok")
