"""Python's own codecs, digests, compression and date parsers, for the
payload tests: each mode reads files the test wrote and writes or prints
what Python makes of them."""
import base64
import binascii
import datetime
import email
import email.message
import email.policy
import email.utils
import gzip
import hashlib
import hmac
import quopri
import sys
import zlib

mode, args = sys.argv[1], sys.argv[2:]

def read(name):
    with open(name, 'rb') as f:
        return f.read()

def write(name, data):
    with open(name, 'wb') as f:
        f.write(data)

if mode == 'base64':
    # Standard, URL-safe, MIME lines (CR LF), unpadded.
    d = read(args[0])
    write(args[0] + '.std', base64.b64encode(d))
    write(args[0] + '.url', base64.urlsafe_b64encode(d))
    write(args[0] + '.mime', base64.encodebytes(d).replace(b'\n', b'\r\n'))
    write(args[0] + '.nopad', base64.b64encode(d).rstrip(b'='))
elif mode == 'qp':
    # Does Python read UVO's encoding back? And Python's own encodings.
    d, ours = read(args[0]), read(args[1])
    print(quopri.decodestring(ours) == d, binascii.a2b_qp(ours) == d)
    write(args[0] + '.py', binascii.b2a_qp(d, istext=False))
elif mode == 'digest':
    d, key = read(args[0]), read(args[1])
    for name in ('sha224', 'sha256', 'sha384', 'sha512', 'sha1', 'md5'):
        print(name, hashlib.new(name, d).hexdigest(), hmac.new(key, d, name).hexdigest())
elif mode == 'compress':
    d, level = read(args[0]), int(args[1])
    for fmt, bits in ((0, 31), (1, 15), (2, -15)):
        c = zlib.compressobj(level, zlib.DEFLATED, bits)
        write('%s.%d' % (args[0], fmt), c.compress(d) + c.flush())
elif mode == 'decompress':
    # What Python's readers make of UVO's outputs.
    d = read(args[0])
    print(gzip.decompress(read(args[0] + '.uvo0')) == d,
          zlib.decompress(read(args[0] + '.uvo1')) == d,
          zlib.decompress(read(args[0] + '.uvo2'), -15) == d)
elif mode == 'bomb':
    # n MiB of zeros, gzip, written in pieces.
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    out = [c.compress(block) for _ in range(int(args[1]))]
    write(args[0], b''.join(out) + c.flush())
elif mode == 'mail-dates':
    for line in read(args[0]).decode().split('\0'):
        try:
            print(int(email.utils.parsedate_to_datetime(line).timestamp()))
        except (TypeError, ValueError, IndexError):
            print('None')
elif mode == 'iso-dates':
    for line in read(args[0]).decode().split('\0'):
        try:
            t = datetime.datetime.fromisoformat(line)
            print(int(t.timestamp()) if t.tzinfo else 'None', t.microsecond // 1000)
        except ValueError:
            print('None None')
elif mode == 'mail-check':
    # Python's reading of a message UVO wrote: the text (line ends as LF),
    # the attachment's bytes, the date.
    text, attachment = read(args[1]).decode('cp1252'), read(args[2])
    with open(args[0], 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    parts = list(msg.iter_parts())
    print(msg.is_multipart(), len(parts))
    print(parts[0].get_content_charset(), parts[0]['Content-Transfer-Encoding'],
          parts[0].get_content().replace('\r\n', '\n') == text.replace('\r\n', '\n'))
    print(parts[1].get_filename(), parts[1]['Content-Transfer-Encoding'], parts[1].get_content() == attachment)
    print(msg['Date'].datetime is not None)
elif mode == 'mail-write':
    # A message as Python's email package writes it, and what the example
    # should print when reading it.
    text, attachment = read(args[1]).decode('cp1252'), read(args[2])
    msg = email.message.EmailMessage()
    msg['From'] = 'Python <python@example.com>'
    msg['To'] = 'UVO <uvo@example.com>'
    msg['Subject'] = 'From Python'
    msg['Date'] = email.utils.formatdate(1700000000)
    msg.set_content(text.replace('\r\n', '\n'), charset='windows-1252', cte='quoted-printable')
    msg.add_attachment(attachment, maintype='application', subtype='octet-stream', filename='att.bin')
    with open(args[0], 'wb') as f:
        f.write(msg.as_bytes(policy=email.policy.SMTP))
    body = text.replace('\r\n', '\n').replace('\n', '\r\n').encode('cp1252')
    print('date: 1700000000')
    print('text: windows-1252 ' + body.hex())
    print('attachment att.bin: %d bytes, sha256 %s' % (len(attachment), hashlib.sha256(attachment).hexdigest()))
