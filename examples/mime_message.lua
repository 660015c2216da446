-- A MIME mail with a text part in Windows-1252 quoted-printable and a binary
-- attachment in folded Base64, written to a file and read back, with UVO's
-- byte codecs, a SHA-256 digest and an Internet date.
--
--   uvo-host examples/mime_message.lua                      write message.eml, read it back
--   uvo-host examples/mime_message.lua write FILE [ATTACHMENT]
--   uvo-host examples/mime_message.lua read FILE
--
-- Reading prints the Date header as seconds since 1970, the text part's
-- character set and bytes (in hexadecimal), and for each attachment its
-- name, size and SHA-256 digest. In 4D the text's bytes come from
-- CONVERT FROM TEXT($text; "windows-1252"; $blob), and go back with
-- Convert to text($blob; $charset).

local CRLF = "\r\n"

local function sha256(bytes)
  local id = UVO_DigestOpen(256)
  UVO_DigestAddBLOB(id, bytes)
  return UVO_DigestClose(id, 1)
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local bytes = f:read("a")
  f:close()
  return bytes
end

-- "Café crème – 5 €" in Windows-1252, and 6151 bytes of every value.
local TEXT = "Caf\233 cr\232me \150 5 \128" .. CRLF .. "Second line, ending in a space " .. CRLF
local function sample_attachment()
  local t = {}
  for i = 0, 6150 do t[#t + 1] = string.char((i * 7 + i // 256) % 256) end
  return table.concat(t)
end

local function write_message(path, attachment, name)
  local boundary = "=_uvo_" .. sha256(attachment):sub(1, 16)
  local _, text = UVO_EncodeQuotedPrintableBLOB(TEXT, 2)  -- line mode: a body's lines count one by one
  local _, encoded = UVO_EncodeBase64BLOB(attachment, 3)  -- padded, MIME lines of 76 with CR LF
  local message = table.concat {
    "From: UVO <uvo@example.com>", CRLF,
    "To: Reader <reader@example.com>", CRLF,
    "Subject: A text and an attachment", CRLF,
    "Date: ", UVO_FormatInternetDate(os.time(), 0, 1), CRLF,
    "MIME-Version: 1.0", CRLF,
    'Content-Type: multipart/mixed; boundary="', boundary, '"', CRLF,
    CRLF,
    "--", boundary, CRLF,
    "Content-Type: text/plain; charset=windows-1252", CRLF,
    "Content-Transfer-Encoding: quoted-printable", CRLF,
    CRLF,
    text, CRLF,
    "--", boundary, CRLF,
    'Content-Type: application/octet-stream; name="', name, '"', CRLF,
    "Content-Transfer-Encoding: base64", CRLF,
    'Content-Disposition: attachment; filename="', name, '"', CRLF,
    CRLF,
    encoded,
    "--", boundary, "--", CRLF,
  }
  local f = assert(io.open(path, "wb"))
  f:write(message)
  f:close()
end

-- Header fields of a header block (folded lines joined), names in lower case.
local function headers(block)
  local fields = {}
  block = block:gsub("\r?\n[ \t]+", " ")
  for line in block:gmatch("[^\r\n]+") do
    local name, value = line:match("^([^:]+):%s*(.*)$")
    if name then fields[name:lower()] = value end
  end
  return fields
end

local function parameter(value, name)
  return value and (value:match(name .. '="([^"]*)"') or value:match(name .. "=([^;%s]+)"))
end

local function read_message(path)
  local message = read_file(path):gsub("\r?\n", CRLF)
  local head, body = message:match("^(.-)\r\n\r\n(.*)$")
  local top = headers(head)
  print("date: " .. UVO_ParseInternetDate(top["date"] or ""))
  local boundary = assert(parameter(top["content-type"], "boundary"), "not a multipart message")
  local delimiter = CRLF .. "--" .. boundary
  body = CRLF .. body
  local at = body:find(delimiter, 1, true)
  while at do
    local after = at + #delimiter
    if body:sub(after, after + 1) == "--" then break end
    local next_at = body:find(delimiter, after, true)
    local part = body:sub(body:find(CRLF, after, true) + 2, (next_at or #body + 1) - 1)
    local part_head, content = (CRLF .. part):match("^\r\n(.-)\r\n\r\n(.*)$")
    local fields = headers(part_head or "")
    content = content or ""
    local encoding = (fields["content-transfer-encoding"] or "7bit"):lower()
    local bytes, result, where = content, 0, -1
    if encoding == "base64" then
      result, bytes, where = UVO_DecodeBase64BLOB(content, 0)
    elseif encoding == "quoted-printable" then
      result, bytes, where = UVO_DecodeQuotedPrintableBLOB(content)
    end
    if result ~= 0 then print(string.format("  (invalid %s at byte %d)", encoding, where)) end
    local type = fields["content-type"] or "text/plain"
    local filename = parameter(fields["content-disposition"], "filename") or parameter(type, "name")
    if filename then
      print(string.format("attachment %s: %d bytes, sha256 %s", filename, #(bytes or ""), sha256(bytes)))
    else
      print("text: " .. (parameter(type, "charset") or "us-ascii") .. " " ..
        (bytes or ""):gsub(".", function(c) return string.format("%02x", c:byte()) end))
    end
    at = next_at
  end
end

local mode, path = arg[1], arg[2]
if mode == "write" then
  local attachment = arg[3] and read_file(arg[3]) or sample_attachment()
  write_message(path, attachment, arg[3] and arg[3]:match("[^/]*$") or "sample.bin")
elseif mode == "read" then
  read_message(path)
else
  write_message("message.eml", sample_attachment(), "sample.bin")
  print("wrote message.eml")
  read_message("message.eml")
end
