-- FTPS against vsftpd with require_ssl_reuse=YES (its default): the data
-- connections of a passive LIST and of a 5 MB RETR resume the control
-- connection's session (UVO_TLSOfferSession) and bring the bytes unchanged;
-- a data connection that does not resume is refused by the server.
-- vsftpd runs in the foreground on a free loopback port; it needs root
-- (it changes to its ftp user and chroots): without root the test says so
-- and is skipped.
local check = require "check"
local net = require "net"
local shell = require "shell"

local cert = require "certificates"

local TLS = 0x800

if shell("id -u"):gsub("%s", "") ~= "0" or shell("command -v vsftpd || true") == "" then
  print("vsftpd needs root (it changes user and chroots) and the vsftpd package: skipped")
  return
end

local folder = shell("pwd"):gsub("%s+$", "")
shell("rm -rf ftp && mkdir -p ftp/root ftp/empty && chmod 755 ftp ftp/root ftp/empty")
shell("head -c 5242880 /dev/urandom > ftp/root/big.bin && echo small > ftp/root/small.txt")
local port = net.free_port()
local conf = io.open("ftp/vsftpd.conf", "w")
conf:write(table.concat({
  "listen=YES", "listen_address=127.0.0.1", "listen_port=" .. port, "background=NO",
  "anonymous_enable=YES", "anon_root=" .. folder .. "/ftp/root", "no_anon_password=YES", "local_enable=NO",
  "write_enable=NO", "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_data_ssl=YES",
  "force_anon_logins_ssl=YES", "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
  "rsa_cert_file=" .. cert("localhost.pem"), "rsa_private_key_file=" .. cert("localhost.key"),
  "pasv_enable=YES", "pasv_address=127.0.0.1", "secure_chroot_dir=" .. folder .. "/ftp/empty",
  "seccomp_sandbox=NO", "xferlog_enable=YES", "debug_ssl=YES", "vsftpd_log_file=" .. folder .. "/ftp/vsftpd.log", "log_ftp_protocol=YES", "",
}, "\n"))
conf:close()
local server = assert(io.popen("echo $$; exec timeout 120 vsftpd " .. folder .. "/ftp/vsftpd.conf 2>&1"))
local server_pid = server:read("l")

-- One reply (the last line of a multi-line one): its code and text.
local function reply(s)
  while true do
    local _, text = UVO_StreamReceiveText(s, "", 0, 0, 0, "\r\n", 600)
    local code, more = text:match("^(%d%d%d)(.)")
    if code and more ~= "-" then return tonumber(code), text end
    if text == "" then return nil, "" end
  end
end

local function command(s, text)
  UVO_StreamSendText(s, text .. "\r\n", 0, 0)
  return reply(s)
end

-- A control connection logged in over TLS with PBSZ 0 and PROT P.
local function login()
  local s
  for _ = 1, 100 do
    s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    if UVO_StreamWaitState(s, 8, 10) == 8 then break end
    UVO_StreamRelease(s, -1)
    shell("sleep 0.05")
  end
  check.eq((reply(s)), 220, "greeting")
  check.eq((command(s, "AUTH TLS")), 234, "AUTH TLS")
  check.eq(UVO_StreamStartTLS(s, 0, "localhost", 0), 0, "upgrade")
  check.eq(UVO_StreamWaitState(s, 8, 10), 8, "control over TLS")
  check.eq((command(s, "USER anonymous")), 230, "logged in")
  check.eq((command(s, "PBSZ 0")), 200, "PBSZ 0")
  check.eq((command(s, "PROT P")), 200, "PROT P")
  return s
end

-- A passive data stream for the command; offer = whether it offers the
-- control session. Returns the data stream's state, the file it wrote and
-- the control's final reply.
local function transfer(control, text, path, offer)
  local code, said = command(control, "PASV")
  check.eq(code, 227, "passive")
  local p1, p2 = said:match("%(%d+,%d+,%d+,%d+,(%d+),(%d+)%)")
  UVO_StreamSendText(control, text .. "\r\n", 0, 0)
  local data = UVO_StreamConnect("localhost", tonumber(p1) * 256 + tonumber(p2), 0, TLS, 0, 0, 0)
  if offer then check.eq(UVO_TLSOfferSession(data, control), 0, "offer the control session") end
  local state = UVO_StreamWaitState(data, 8, 10)
  local reused = state == 8 and UVO_TLSSessionReused(data) or nil
  if state == 8 then UVO_StreamReceiveFile(data, path, 0, 2, 30, 0) end
  UVO_StreamRelease(data, 0)
  local first = reply(control)
  local last = first == 150 and reply(control) or first
  return state, reused, first, last
end

local tests = {}

function tests.data_streams_that_resume_the_control_session_list_and_retrieve()
  check.no_leak("ftps", function()
    local control = login()
    local state, reused, first, last = transfer(control, "LIST", "list.txt", true)
    check.eq(state, 8, "LIST data stream connected")
    check.eq(reused, 1, "LIST data stream resumed the control session")
    check.eq(first .. " " .. last, "150 226", "LIST replies")
    local list = io.open("list.txt"):read("a")
    check.truthy(list:find("big.bin") and list:find("small.txt"), "the listing: " .. list)

    state, reused, first, last = transfer(control, "RETR big.bin", "big.bin", true)
    check.eq(reused, 1, "RETR data stream resumed")
    check.eq(first .. " " .. last, "150 226", "RETR replies")
    check.eq(shell("sha256sum < big.bin"), shell("sha256sum < ftp/root/big.bin"), "5 MB byte-identical")
    check.eq((command(control, "QUIT")), 221, "quit")
    UVO_StreamRelease(control, 0)
  end)
end

function tests.a_data_stream_that_does_not_resume_is_refused()
  check.no_leak("refused", function()
    local control = login()
    local _, reused, _, last = transfer(control, "RETR small.txt", "refused.txt", false)
    check.truthy(reused ~= 1, "the data stream made a full handshake")
    check.eq(last, 522, "the server refuses a data connection that does not resume")
    UVO_StreamRelease(control, 0)
  end)
  check.truthy(io.open("ftp/vsftpd.log"):read("a"):find("No SSL session reuse on data channel", 1, true),
    "the server's log says why")
end

local ok, failure = pcall(check.run, tests, "FTPS tests")
shell("kill " .. server_pid .. " 2>/dev/null || true")
server:close()
if not ok then error(failure, 0) end
