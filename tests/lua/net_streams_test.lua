-- TCP streams through the commands, on loopback: the state machine, the
-- listener pool, statistics, handle checks, and two host processes sharing
-- a stream.
local check = require "check"

local net = require "net"
local LOOPBACK, local_port, free_port = net.LOOPBACK, net.local_port, net.free_port

local function listen(port, address)
  local h = UVO_StreamListen(0, 0, port, 0, 0, 0, address or 0, 0)
  check.truthy(h > 0, "listen on " .. port)
  return h
end

local function connect(port)
  local h = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.truthy(h > 0, "connect to " .. port)
  return h
end

local function release_all(...)
  for _, h in ipairs({ ... }) do check.eq(UVO_StreamRelease(h, 0), 0, "release " .. h) end
end

-- Closes a lingering shared socket of the port: a listen re-uses it and a
-- release with mode 2 closes it at once (it would hold a pool entry 30 s).
local function close_port(port)
  check.eq(UVO_StreamRelease(listen(port), 2), 0, "release with mode 2")
end

local pair = net.pair

local tests = {}

function tests.connect_and_accept_reach_8_and_close_gives_12_then_18()
  check.no_leak("pair", function()
    local client, server = pair()
    check.eq(UVO_StreamClose(client), 0, "close")
    check.eq(UVO_StreamStatus(client, 0), 12, "closing")
    check.eq(UVO_StreamWaitState(server, 14, 5), 14, "server sees the peer's close")
    -- close after the peer's close gives 18 at once
    check.eq(UVO_StreamClose(server), 0, "server close")
    check.eq(UVO_StreamStatus(server, 0), 18, "server closed on both sides")
    check.eq(UVO_StreamWaitState(client, 18, 5), 18, "client closed on both sides")
    -- a wait for a lower state ends at once and the state does not drop
    check.eq(UVO_StreamWaitState(client, 2, 0), 18, "wait for 2 on a closed stream")
    check.eq(UVO_StreamStatus(client, 0), 18, "state unchanged")
    release_all(client, server)
  end)
end

function tests.refused_connect_reaches_0_and_a_wait_for_8_ends_only_by_time_out()
  local port = free_port()
  local h = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  -- Linux reports the refusal later, as a writable socket with an error.
  check.truthy(h > 0, "a handle for a connect still under way")
  check.eq(UVO_StreamWaitState(h, 8, 1), 0, "the wait ran out with state 0")
  check.eq(UVO_StreamStatus(h, 0), 0, "still 0")
  release_all(h)
end

function tests.wait_on_listener_nobody_connects_to_times_out_in_2()
  local l = listen(free_port())
  check.eq(UVO_StreamWaitState(l, 8, 1), 2, "still listening after the time-out")
  release_all(l)
end

function tests.two_listeners_share_a_socket_and_the_first_to_poll_gets_the_connection()
  local port = free_port()
  local a, b = listen(port), listen(port)
  check.eq(local_port(a), port, "first listener's port")
  check.eq(local_port(b), port, "second listener's port")
  local c = connect(port)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "client connected")
  -- b polls first and takes it; a keeps listening on the same socket
  check.eq(UVO_StreamWaitState(b, 8, 5), 8, "b accepted")
  check.eq(UVO_StreamStatus(a, 0), 2, "a still listening")
  check.eq(local_port(a), port, "a's socket still bound to the port")
  local c2 = connect(port)
  check.eq(UVO_StreamWaitState(a, 8, 5), 8, "a accepts the next one")
  release_all(a, b, c, c2)
  close_port(port)
end

function tests.shared_socket_lingers_and_a_new_listen_accepts_what_arrived_meanwhile()
  local port = free_port()
  local a, b = listen(port), listen(port)
  check.eq(UVO_StreamRelease(a, 0), 0, "release a")
  check.eq(UVO_StreamRelease(b, 0), 0, "release b: the shared socket lingers")
  local c = connect(port)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "the lingering socket still takes connections")
  local again = listen(port)
  check.eq(UVO_StreamStatus(again, 0), 8, "the new listener accepted the waiting connection")
  release_all(again, c)
  close_port(port)
end

function tests.release_mode_2_closes_a_shared_socket_at_once()
  local port = free_port()
  local a, b = listen(port), listen(port)
  release_all(a)
  check.eq(UVO_StreamRelease(b, 2), 0, "release with mode 2")
  local c = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 1), 0, "nobody listens any more")
  release_all(c)
end

function tests.unshared_listener_closes_with_its_accept()
  local port = free_port()
  local l = listen(port)
  local c = connect(port)
  check.eq(UVO_StreamWaitState(l, 8, 5), 8, "accepted")
  local c2 = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c2, 8, 1), 0, "the listening socket went with the accept")
  release_all(l, c, c2)
end

function tests.listener_pool_full_fails_with_0_and_shared_ports_still_work()
  local handles = {}
  for i = 1, 128 do
    handles[i] = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK + i, 0)
    check.truthy(handles[i] > 0, "listen " .. i)
  end
  check.eq(UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK + 129, 0), 0, "129th port and address pair")
  local shared = UVO_StreamListen(0, 0, local_port(handles[1]), 0, 0, 0, LOOPBACK + 1, 0)
  check.truthy(shared > 0, "a pair already in the pool is shared")
  check.eq(local_port(shared), local_port(handles[1]), "same socket")
  release_all(shared, table.unpack(handles))
  local after = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK + 129, 0)
  check.truthy(after > 0, "entries are free again")
  release_all(after)
end

function tests.port_0_is_a_new_port_and_entries_match_the_port_they_are_bound_to()
  local a = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  local b = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  check.truthy(a > 0 and b > 0, "two listens on port 0")
  check.truthy(local_port(a) ~= local_port(b), "each gets a port of its own")
  local c = UVO_StreamListen(0, 0, local_port(a), 0, 0, 0, LOOPBACK, 0)
  check.truthy(c > 0, "a listen on the port the first was given shares its socket")
  check.eq(local_port(c), local_port(a), "same port")
  local client = UVO_StreamConnect("127.0.0.1", local_port(b), 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(b, 8, 5), 8, "the second port accepts on its own")
  check.eq(UVO_StreamStatus(a, 0), 2, "the first port's listeners still wait")
  release_all(a, b, c, client)
end

function tests.a_wait_until_gone_ends_when_another_process_releases_the_stream()
  local l = listen(0, LOOPBACK)
  local state
  local p = uvo.spawn(function() state = UVO_StreamWaitState(l, -1, 0) end)
  uvo.yield()
  uvo.delay(3)
  local released = UVO_StreamRelease(l, 0)
  -- Without the release the wait never ends: the unload event ends it.
  if released ~= 0 then uvo.deinit() uvo.init() end
  check.eq(released, 0, "released while another process waits for it to go")
  local again = listen(0, LOOPBACK)
  check.eq(again, l, "a new stream takes the handle")
  uvo.join(p)
  check.eq(state, -1, "the wait ended with the stream it started on")
  release_all(again)
end

function tests.bind_to_a_port_in_use_fails()
  local port = free_port()
  local l = listen(port, LOOPBACK)
  check.eq(UVO_StreamListen(0, 0, port, 0, 0, 0, 0, 0), 0, "listen on the port with another address")
  check.eq(UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, port, 0), 0, "connect from the port in use")
  release_all(l)
end

function tests.statistics_count_connects_accepts_closes_and_releases()
  local before = {}
  for code = 6, 10 do before[code] = UVO_NetStatistics(code) end
  local client, server = pair()
  UVO_StreamClose(client)
  local l = listen(free_port())
  release_all(l)
  check.eq(UVO_NetStatistics(6) - before[6], 1, "connects started")
  check.eq(UVO_NetStatistics(7) - before[7], 1, "connects completed")
  check.eq(UVO_NetStatistics(8) - before[8], 1, "connections accepted")
  check.eq(UVO_NetStatistics(9) - before[9], 1, "graceful closes")
  -- the two probe listeners of free_port and l
  check.eq(UVO_NetStatistics(10) - before[10], 3, "listening streams released")
  check.eq(UVO_NetStatistics(5), 1024, "capacity")
  check.eq(UVO_StreamStatus(-5, 99), 1024, "negative handle reads a statistic")
  check.eq(UVO_StreamStatus(-6, 0), UVO_NetStatistics(6), "code 6 through status")
  check.eq(UVO_NetStatistics(4), 0, "unknown code")
  check.eq(UVO_NetStatistics(13), 0, "unknown code")
  check.eq(UVO_StreamStatus(-2147483648, 0), 0, "most negative handle")
  for _, item in ipairs({ 14, 17, 23, 24 }) do
    check.eq(UVO_StreamStatus(client, item), 0, "no bytes moved, item " .. item)
  end
  check.eq(UVO_StreamStatus(client, 1), 0, "item 1: no reason, the stream is fine")
  check.eq(UVO_StreamStatus(client, 2), -1, "unknown item")
  release_all(client, server)
end

function tests.stream_at_and_send_timeout()
  local client, server = pair()
  local u = UVO_DatagramOpen(0)
  check.eq(UVO_StreamAt(0), 3, "three open streams")
  local sorted = { client, server, u }
  table.sort(sorted)
  for n = 1, 3 do check.eq(UVO_StreamAt(n), sorted[n], "n = " .. n) end
  check.eq(UVO_StreamAt(4), 0, "beyond the count")
  check.eq(UVO_StreamAt(1024), 0, "1024 is in range")
  check.eq(UVO_StreamAt(1025), -1, "above 1024")
  check.eq(UVO_StreamAt(-1), -1, "negative")
  check.eq(UVO_StreamSendTimeout(client, -1), 0, "new stream: default")
  check.eq(UVO_StreamSendTimeout(client, 7), 7, "set")
  check.eq(UVO_StreamSendTimeout(client, -5), 7, "negative only reads")
  check.eq(UVO_StreamSendTimeout(client, 0), 0, "back to the default")
  check.eq(UVO_StreamSendTimeout(999, 5), 0, "invalid handle")
  release_all(client, server, u)
end

function tests.select_polls_every_stream_and_writes_only_valid_positions()
  local client, server = pair()
  local l = listen(free_port())
  local u = UVO_DatagramOpen(0)
  local states = uvo.longint_array { 77, 77, 77, 77, 77 }
  local r, out = UVO_StreamSelect(uvo.longint_array { l, 999, client, u, server }, states, 0)
  check.eq(r, 3, "first ready position")
  check.same(out, uvo.longint_array { 2, 77, 8, -1, 8 }, "states")
  local r2, out2 = UVO_StreamSelect(uvo.longint_array { l, client }, uvo.longint_array { 0 }, 2)
  check.eq(r2, 1, "ready state 2")
  check.same(out2, uvo.longint_array { 2 }, "only the positions the out array has")
  check.eq(UVO_StreamSelect(uvo.longint_array { 999 }, uvo.longint_array { 0 }, 0), -1, "none ready")
  check.eq(UVO_StreamSelect(uvo.integer_array { client }, uvo.longint_array { 0 }, 0), -1, "wrong kind 1")
  check.eq(UVO_StreamSelect(uvo.longint_array { client }, uvo.text_array { "" }, 0), -1, "wrong kind 2")
  release_all(client, server, l, u)
end

-- The same handle array selected again and again (as a server does) sees
-- every change made between two calls: a close, the peer's close, a
-- released handle (its position no longer written), the same handle given
-- to a new stream of another kind (a datagram: -1; a listening stream: 2),
-- and a grown array.
function tests.select_over_the_same_array_sees_each_change_between_calls()
  local c1, s1 = pair()
  local c2, s2 = pair()
  local l = listen(free_port())
  local list = uvo.longint_array { c1, s1, c2, s2, l }
  local function select_now(size)
    local marks = {}
    for i = 1, size or 5 do marks[i] = -9 end
    local _, out = UVO_StreamSelect(list, uvo.longint_array(marks), 0)
    return out
  end
  check.same(select_now(), uvo.longint_array { 8, 8, 8, 8, 2 }, "all connected, one listening")
  check.same(select_now(), uvo.longint_array { 8, 8, 8, 8, 2 }, "nothing changed")
  check.eq(UVO_StreamClose(c1), 0, "close c1")
  local out
  for _ = 1, 2000 do
    out = select_now()
    if out[2] == 14 then break end
    uvo.yield()
  end
  check.same(out, uvo.longint_array { 12, 14, 8, 8, 2 }, "the close and the peer's close")
  check.eq(UVO_StreamRelease(s2, 0), 0, "release s2")
  for _ = 1, 2000 do
    out = select_now()
    if out[3] == 14 then break end
    uvo.yield()
  end
  check.same(out, uvo.longint_array { 12, 14, 14, -9, 2 }, "a released handle is not written; its peer sees the end")
  local u = UVO_DatagramOpen(0)
  check.eq(u, s2, "the datagram stream takes the free handle")
  check.same(select_now(), uvo.longint_array { 12, 14, 14, -1, 2 }, "the handle now names a datagram stream")
  check.eq(UVO_DatagramClose(u), 0, "close the datagram stream")
  local l2 = listen(free_port())
  check.eq(l2, s2, "a listening stream takes the handle again")
  check.same(select_now(), uvo.longint_array { 12, 14, 14, 2, 2 }, "the handle now names a listening stream")
  local c3 = connect(local_port(l2))
  list = uvo.longint_array { c1, s1, c2, l2, l, c3 }
  for _ = 1, 2000 do
    out = select_now(6)
    if out[4] == 8 and out[6] == 8 then break end
    uvo.yield()
  end
  check.same(out, uvo.longint_array { 12, 14, 14, 8, 2, 8 }, "a grown array: the listening stream took c3")
  release_all(c1, s1, c2, l2, l, c3)
end

function tests.select_alone_drives_accept_peer_close_and_refusal()
  local port = free_port()
  local l = listen(port)
  local c = connect(port)
  local refused = UVO_StreamConnect("127.0.0.1", free_port(), 0, 0)
  local list = uvo.longint_array { l, c, refused }
  local function select_until(position, wanted)
    for _ = 1, 200000 do
      local _, out = UVO_StreamSelect(list, uvo.longint_array { -9, -9, -9 }, 0)
      if out[position] == wanted then return end
      uvo.yield()
    end
    error("position " .. position .. " never reached " .. wanted)
  end
  select_until(1, 8)   -- the listening stream accepted
  select_until(2, 8)
  select_until(3, 0)   -- refused
  check.eq(UVO_StreamClose(l), 0, "close the accepted side")
  select_until(2, 14)  -- the peer's close, seen by the client through select alone
  select_until(1, 12)
  check.eq(UVO_StreamClose(c), 0, "close the client")
  select_until(1, 18)
  release_all(l, c, refused)
end

function tests.addresses_of_connected_listening_and_invalid_streams()
  local client, server = pair()
  local r, peer, peerPort, localPort, reserved, localAddress = UVO_StreamAddresses(client)
  check.eq(r, 0, "result")
  check.eq(peer, LOOPBACK, "peer address")
  check.eq(peerPort & 0xFFFF, local_port(server), "peer port is the server's")
  check.eq(reserved, -1, "parameter 5")
  check.eq(localAddress, LOOPBACK, "local address")
  local _, speer, speerPort = UVO_StreamAddresses(server)
  check.eq(speer, LOOPBACK, "server's peer")
  check.eq(speerPort & 0xFFFF, localPort & 0xFFFF, "server's peer port is the client's")
  local l = listen(free_port())
  local _, lpeer, lpeerPort, lport = UVO_StreamAddresses(l)
  check.eq(lpeer, 0, "listening: no peer")
  check.eq(lpeerPort, 0, "listening: no peer port")
  check.truthy(lport ~= 0, "listening: local port")
  check.same({ UVO_StreamAddresses(0) }, { -1, 0, 0, 0, -1, 0 }, "invalid handle")
  release_all(client, server, l)
end

function tests.invalid_and_udp_handles_get_their_documented_results()
  local u = UVO_DatagramOpen(0)
  for _, h in ipairs({ 0, -1, 1024, 2147483647, -2147483648, 500 }) do
    check.eq(UVO_StreamClose(h), -1, "close " .. h)
    check.eq(UVO_StreamRelease(h, 0), -1, "release " .. h)
    check.eq(UVO_StreamWaitState(h, 8, 1), -1, "wait " .. h)
    check.eq(UVO_StreamBytesAvailable(h), 0, "bytes available " .. h)
    check.eq(UVO_StreamSendTimeout(h, 3), 0, "send time-out " .. h)
    check.eq(UVO_DatagramClose(h), -1, "datagram close " .. h)
    if h >= 0 then check.eq(UVO_StreamStatus(h, 0), -1, "status " .. h) end
  end
  check.eq(UVO_StreamStatus(u, 0), -1, "status of a UDP stream")
  check.eq(UVO_StreamWaitState(u, 8, 0), -1, "wait on a UDP stream ends at once")
  check.eq(UVO_StreamClose(u), -1, "close of a UDP stream")
  check.eq(UVO_StreamRelease(u, 0), 0, "release closes a UDP stream")
  check.eq(UVO_StreamRelease(u, 0), -1, "second release")
  check.eq(UVO_StreamConnect("255.255.255.255", 80, 0, 0), 0, "limited broadcast")
  check.eq(UVO_StreamConnect("::", 80, 0, 0), 0, "the unspecified IPv6 address")
  local cut = UVO_StreamConnect("127.0.0.1\0junk", 1, 0, 0)
  if cut > 0 then release_all(cut) end
end

function tests.tls_requests_fail_while_tls_is_not_built()
  -- Without the TLS layer no stream may pretend to be secure.
  if UVO_TLSInfo and UVO_TLSInfo(0) == 0 and select(2, UVO_TLSInfo(0)) ~= "" then return end
  local port = free_port()
  check.eq(UVO_StreamListen(0, 0, port, 0, 0x800, 0, 0, 0), 0, "TLS listen")
  local l = listen(port)
  check.eq(UVO_StreamConnect("127.0.0.1", port, 0, 0x400), 0, "TLS connect by flag")
  check.eq(UVO_StreamConnect("127.0.0.1", 443, 0, 0), 0, "TLS connect by port")
  release_all(l)
end

function tests.release_while_another_process_waits_gets_minus_2()
  local port = free_port()
  local l = listen(port)
  local waited
  local a = uvo.spawn(function() waited = UVO_StreamWaitState(l, 8, 0) end)
  uvo.yield()
  check.eq(UVO_StreamRelease(l, 0), -2, "busy: not released")
  check.eq(UVO_DatagramClose(l), -2, "busy: datagram close refuses too")
  local c = connect(port)
  uvo.join(a)
  check.eq(waited, 8, "the waiting process finished normally")
  release_all(l, c)
end

function tests.unload_during_a_wait_ends_it_and_leaves_the_handle_usable()
  local l = listen(free_port())
  local waited
  local a = uvo.spawn(function() waited = UVO_StreamWaitState(l, 8, 0) end)
  uvo.yield()
  uvo.deinit()
  uvo.init()
  uvo.join(a)
  check.eq(waited, -1, "the wait ended: the stream is gone")
  local again = listen(free_port())
  check.eq(again, l, "the handle is free again")
  check.eq(UVO_StreamRelease(again, 0), 0, "and not left busy")
end

function tests.release_twice()
  local l = listen(free_port())
  check.eq(UVO_StreamRelease(l, 0), 0, "first")
  check.eq(UVO_StreamRelease(l, 0), -1, "second")
end

function tests.datagram_close_releases_tcp_streams_completely()
  check.no_leak("datagram close of TCP", function()
    local port = free_port()
    local a, b = listen(port), listen(port)
    check.eq(UVO_DatagramClose(a), 0, "listening stream")
    local c = connect(port)
    check.eq(UVO_StreamWaitState(b, 8, 5), 8, "b still serves the port")
    check.eq(UVO_DatagramClose(c), 0, "connected stream")
    check.eq(UVO_DatagramClose(b), 0, "accepted stream")
    check.eq(UVO_StreamAt(0), 0, "nothing left")
    close_port(port)
  end)
end

check.run(tests, "stream tests", function(name)
  check.eq(UVO_StreamAt(0), 0, name .. " left streams open")
end)
