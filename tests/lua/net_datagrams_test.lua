-- UDP datagrams and name resolution through the commands, on loopback.
local check = require "check"

local net = require "net"
local LOOPBACK = net.LOOPBACK

local function open()
  local h = UVO_DatagramOpen(0)
  check.truthy(h > 0, "datagram open")
  return h, net.local_port(h)
end

local tests = {}

function tests.text_and_blob_datagrams_both_ways()
  check.no_leak("datagrams", function()
    local a, pa = open()
    local b, pb = open()
    check.eq(UVO_DatagramSendText(a, "grüße 😀", LOOPBACK, pb), 0, "text a to b")
    local r, text, from, port = UVO_DatagramReceiveText(b, "", 0, 0, 0, 60)
    check.eq(r, 0, "received")
    check.eq(text, "grüße 😀", "text")
    check.eq(from, LOOPBACK, "sender address")
    check.eq(port, pa, "sender port")
    local bytes = "\0\1\2\255binary\0"
    check.eq(UVO_DatagramSendBLOB(b, bytes, LOOPBACK, pa), 0, "BLOB b to a")
    local r2, blob, from2, port2 = UVO_DatagramReceiveBLOB(a, nil, 0, 0, 0, 60)
    check.eq(r2, 0, "received BLOB")
    check.eq(blob, bytes, "BLOB bytes")
    check.eq(from2, LOOPBACK, "BLOB sender")
    check.eq(port2, pb, "BLOB sender port")
    -- text sent, BLOB received and the other way round
    UVO_DatagramSendText(a, "abc", LOOPBACK, pb)
    local _, asBlob = UVO_DatagramReceiveBLOB(b, "old content", 0, 0, 0, 60)
    check.eq(asBlob, "abc", "text read as BLOB replaces the old content")
    UVO_DatagramSendBLOB(b, "xyz", LOOPBACK, pa)
    check.eq(select(2, UVO_DatagramReceiveText(a, "", 0, 0, 0, 60)), "xyz", "BLOB read as text")
    check.eq(UVO_DatagramClose(a), 0, "close a")
    check.eq(UVO_DatagramClose(b), 0, "close b")
  end)
end

function tests.sizes_2048_whole_2049_fails_empty_is_a_datagram()
  local a = open()
  local b, pb = open()
  local big = string.rep("0123456789abcdef", 128)
  check.eq(UVO_DatagramSendBLOB(a, big, LOOPBACK, pb), 0, "2048 sent")
  local r, got = UVO_DatagramReceiveBLOB(b, nil, 0, 0, 0, 60)
  check.eq(r, 0, "2048 received")
  check.eq(got, big, "2048 whole")
  check.eq(UVO_DatagramSendBLOB(a, big .. "!", LOOPBACK, pb), 0, "2049 sent")
  local r2, got2, from2 = UVO_DatagramReceiveBLOB(b, "x", 0, 0, 0, 60)
  check.eq(r2, -1, "2049 fails")
  check.eq(got2, "", "BLOB emptied")
  check.eq(from2, 0, "no sender")
  -- the long datagram was discarded: the next receive gets the next one
  UVO_DatagramSendText(a, "after", LOOPBACK, pb)
  check.eq(select(2, UVO_DatagramReceiveText(b, "", 0, 0, 0, 60)), "after", "next datagram")
  check.eq(UVO_DatagramSendText(a, "", LOOPBACK, pb), 0, "empty text sends an empty datagram")
  local r3, text3, from3, port3 = UVO_DatagramReceiveText(b, "stale", 0, 0, 0, 60)
  check.eq(r3, 0, "empty datagram received")
  check.eq(text3, "", "empty text")
  check.eq(from3, LOOPBACK, "empty datagram sender")
  check.truthy(port3 > 0, "empty datagram sender port")
  check.eq(UVO_DatagramSendBLOB(a, "", LOOPBACK, pb), 0, "empty BLOB sends nothing")
  check.eq(UVO_DatagramSendBLOB(a, nil, LOOPBACK, pb), 0, "no BLOB sends nothing")
  check.eq(UVO_DatagramReceiveText(b, "", 0, 0, 0, -1), -1, "nothing arrived")
  check.eq(UVO_DatagramMaxSize(), 576, "max size")
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
end

function tests.time_outs_in_ticks_and_seconds()
  local a = open()
  check.no_leak("time-outs", function()
    local r, text, from, port = UVO_DatagramReceiveText(a, "before", 0, 0, 0, -6)
    check.eq(r, -1, "ticks time-out")
    check.eq(text, "", "text cleared")
    check.eq(from, 0, "address cleared")
    check.eq(port, 0, "port cleared")
    check.eq(UVO_DatagramReceiveBLOB(a, "keep?", 0, 0, 0, 1), -1, "seconds time-out")
  end)
  -- time-out 0 waits until a datagram arrives, while other processes run
  local b, pb = open()
  local got
  local p = uvo.spawn(function() got = select(2, UVO_DatagramReceiveText(b, "", 0, 0, 0, 0)) end)
  uvo.yield()
  uvo.delay(3)
  check.eq(UVO_DatagramClose(b), -2, "a waiting receive holds the stream")
  UVO_DatagramSendText(a, "late", LOOPBACK, pb)
  uvo.join(p)
  check.eq(got, "late", "waited for the datagram")
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
end

function tests.broadcast_and_port_reuse()
  local a, pa = open()
  check.eq(UVO_DatagramSendText(a, "to all", 0, pa), 0, "address 0 is 255.255.255.255")
  check.eq(UVO_DatagramSendText(a, "to all", -1, pa), 0, "255.255.255.255 given")
  check.eq(UVO_DatagramOpen(pa), 0, "second open of one port")
  local fixed = UVO_DatagramOpen(pa + 0x10000)
  check.eq(fixed, 0, "only the low 16 bits of the port count")
  UVO_DatagramClose(a)
  local again = UVO_DatagramOpen(pa)
  check.truthy(again > 0, "the port is free again")
  UVO_DatagramClose(again)
end

function tests.invalid_and_tcp_handles()
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  for _, h in ipairs({ 0, -1, 1024, 700, l }) do
    check.eq(UVO_DatagramSendText(h, "x", LOOPBACK, 9), -1, "send text " .. h)
    check.eq(UVO_DatagramSendBLOB(h, "x", LOOPBACK, 9), -1, "send BLOB " .. h)
    check.same({ UVO_DatagramReceiveText(h, "t", 0, 0, 0, -1) }, { -1, "", 0, 0 }, "receive text " .. h)
    local r, blob = check.no_leak("receive BLOB", UVO_DatagramReceiveBLOB, h, nil, 0, 0, 0, -1)
    check.eq(r, -1, "receive BLOB " .. h)
    check.eq(blob, "", "an empty BLOB is made " .. h)
  end
  check.eq(UVO_DatagramClose(l), 0, "a TCP handle is released")
end

function tests.resolution()
  check.eq(UVO_NameToAddress("127.0.0.1"), LOOPBACK, "dotted")
  check.eq(UVO_NameToAddress("10.1.2.3"), 0x0A010203, "dotted, any address")
  check.eq(UVO_NameToAddress("localhost"), LOOPBACK, "localhost")
  check.eq(UVO_NameToAddress("::1"), 0, "an IPv6 address only")
  local own = UVO_NameToAddress("")
  check.truthy(own ~= 0, "this machine has an address")
  local r, address, five, minusOne, constant = UVO_LocalHostInfo()
  check.same({ r, address, five, minusOne, constant }, { 0, own, 5, -1, 134381568 }, "local host info")
  check.eq(UVO_AddressToName(LOOPBACK, 2), "127.0.0.1", "numeric only")
  check.eq(UVO_AddressToName(LOOPBACK, 3), "127.0.0.1", "numeric wins over name required")
  check.eq(UVO_AddressToName(LOOPBACK, 0), "localhost", "name")
  check.eq(UVO_AddressToName(LOOPBACK, 1), "localhost", "name required")
  -- 192.0.2.0/24 is for documentation: no name
  check.eq(UVO_AddressToName(0xC0000263, 1), "", "no name, name required")
  check.eq(UVO_AddressToName(0xC0000263, 0), "192.0.2.99", "no name: digits")
  check.no_leak("name commands", function()
    UVO_AddressToName(0, 0)
    UVO_NameToAddress("")
    UVO_NameToAddress("x\0y")
    UVO_LocalHostInfo()
  end)
end

check.run(tests, "datagram and name tests", function(name)
  check.eq(UVO_StreamAt(0), 0, name .. " left streams open")
end)
