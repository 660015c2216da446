#!/usr/bin/python3
"""A mail submission server on Debian's aiosmtpd, for the SMTP example's
tests, and a checker of the mail it received on Python's email package.

smtp_peer.py serve MODE CERT KEY USER PASSWORD MESSAGE_FILE
    Listens on 127.0.0.1, prints its port, serves one client and prints a
    report: "commands:" and every command the client sent, each with
    ":plain" or ":tls" for the connection it came on, then "auth:" and the
    authenticator's verdicts, then "received: yes" or "received: no". The
    message as delivered (dot-stuffing undone) goes into MESSAGE_FILE.
    AUTH is refused on a plain connection (aiosmtpd's auth_require_tls).
    MODE: "starttls" (the certificate and key given), "no-starttls" (the
    extension not offered), "refuse-starttls" (offered, answered with 454),
    "reject-rcpt" (every recipient refused with 550), "inject-starttls" (a
    plain reply follows the STARTTLS answer in the same write, no TLS).

smtp_peer.py check MESSAGE_FILE TEXT_FILE ATTACHMENT_FILE
    Prints what the email package reads in the message: its header fields,
    whether the text part decodes to the text file's lines and the
    attachment to the file's bytes, defects, and line ends.
"""
import asyncio
import datetime
import email
import email.policy
import email.utils
import logging
import ssl
import sys
import warnings

# Run with Debian's interpreter, where python3-aiosmtpd is installed.


def serve(mode, cert, key, user, password, message_file):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    # Failed handshakes are part of the tests: no tracebacks on stderr.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore", DeprecationWarning)

    commands, verdicts, received = [], [], []

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, options):
            if mode == "reject-rcpt":
                return "550 5.1.1 No such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with open(message_file, "wb") as f:
                f.write(envelope.original_content)
            received.append(envelope)
            return "250 2.0.0 Queued as 1"

    def authenticator(server, session, envelope, mechanism, data):
        ok = (mechanism == "PLAIN" and isinstance(data, LoginPassword)
              and data.login == user.encode() and data.password == password.encode())
        verdicts.append("ok" if ok else "refused")
        return AuthResult(success=ok, handled=False)  # handled=False: aiosmtpd answers 535

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    done = loop.create_future()

    class Server(SMTP):
        """Records each command with the kind of connection it came on."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            for name, method in list(self._smtp_methods.items()):
                self._smtp_methods[name] = self._recorded(name, method)

        def _recorded(self, name, method):
            async def record(arg):
                commands.append(name + (":tls" if self._tls_protocol else ":plain"))
                if name == "STARTTLS" and mode == "refuse-starttls":
                    return await self.push("454 4.7.0 TLS not available")
                if name == "STARTTLS" and mode == "inject-starttls":
                    # a plain reply behind the answer, in the same write
                    return await self.push("220 Ready to start TLS\r\n250 injected")
                if name == "EHLO" and mode == "close-after-ehlo":
                    # hangs up on the EHLO, unanswered (a server going down)
                    self.transport.close()
                    return None
                return await method(arg)
            return record

        def connection_lost(self, error):
            super().connection_lost(error)
            if not done.done():
                done.set_result(None)

    context = None
    if mode != "no-starttls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    async def run():
        listener = await loop.create_server(
            lambda: Server(Handler(), hostname="peer.test", tls_context=context, authenticator=authenticator,
                           auth_require_tls=True, timeout=30, loop=loop),
            "127.0.0.1", 0)
        print(listener.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(done, 60)
        finally:
            listener.close()

    loop.run_until_complete(run())
    print("commands:", " ".join(commands))
    print("auth:", " ".join(verdicts) or "none")
    print("received:", "yes" if received else "no", flush=True)


def check(message_file, text_file, attachment_file):
    with open(message_file, "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    with open(text_file, "rb") as f:
        text = f.read().decode("utf-8").replace("\r\n", "\n")
    with open(attachment_file, "rb") as f:
        attachment = f.read()
    lines = raw.split(b"\r\n")
    print("crlf:", b"\n" not in raw.replace(b"\r\n", b"") and b"\r" not in raw.replace(b"\r\n", b""))
    print("longest line under 999:", max(len(line) for line in lines) < 999)
    for name in ("From", "To", "Subject", "MIME-Version"):
        print(name + ":", message[name])
    date = email.utils.parsedate_to_datetime(message["Date"])
    now = datetime.datetime.now(datetime.timezone.utc)
    print("date within a day:", abs((now - date).total_seconds()) < 86400)
    print("message-id:", bool(email.utils.parseaddr(message["Message-ID"])[1]))
    print("type:", message.get_content_type())
    parts = list(message.iter_parts())
    print("parts:", len(parts))
    body = message.get_body(("plain",))
    print("text:", body.get_content_charset(), body["Content-Transfer-Encoding"],
          body.get_content().replace("\r\n", "\n") == text)
    for part in message.iter_attachments():
        print("attachment:", part.get_filename(), part["Content-Transfer-Encoding"],
              part.get_content() == attachment)
    print("defects:", sum(len(p.defects) for p in message.walk()))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:8])
    else:
        check(*sys.argv[2:5])
