"""A real SMTP server for the sending tests (Debian's aiosmtpd): STARTTLS required, implicit TLS, no
STARTTLS at all, or no AUTH; optionally refusing every recipient of one domain. Each accepted message is
written to the output folder as <n>.json (envelope and login) and <n>.eml (the bytes); events.log gets a
line per client connection ("connect", "closed") and per MAIL FROM ("MAIL <address>"). Prints READY once it
listens."""
import argparse
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["starttls", "implicit", "nostarttls", "noauth"], required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--refuse-domain", default="")
    a = p.parse_args()

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    count = [0]
    lock = threading.Lock()
    events = open(os.path.join(a.out, "events.log"), "a", buffering=1)

    def event(text):
        with lock:
            events.write(text + "\n")

    class LoggingSMTP(SMTP):
        def connection_made(self, transport):
            # A second call is the same connection after STARTTLS.
            if self.transport is None:
                event("connect")
            super().connection_made(transport)

        def connection_lost(self, error):
            event("closed")
            super().connection_lost(error)

    class LoggingController(Controller):
        def factory(self):
            return LoggingSMTP(self.handler, **self.SMTP_kwargs)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user
              and auth_data.password.decode() == a.password)
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            event("MAIL " + address)
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if a.refuse_domain and address.lower().endswith("@" + a.refuse_domain.lower()):
                return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            base = os.path.join(a.out, str(n))
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(base + ".eml.tmp", base + ".eml")
            record = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                      "authenticated": bool(session.authenticated)}
            with open(base + ".json.tmp", "w") as f:
                json.dump(record, f)
            os.rename(base + ".json.tmp", base + ".json")
            return "250 OK"

    kwargs = dict(hostname="127.0.0.1", port=a.port)
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True, authenticator=authenticator, auth_required=True)
    elif a.mode == "implicit":
        kwargs.update(ssl_context=ctx, authenticator=authenticator, auth_required=True, auth_require_tls=False)
    elif a.mode == "nostarttls":
        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    elif a.mode == "noauth":
        kwargs.update(tls_context=ctx, require_starttls=True)
        # aiosmtpd always announces AUTH after STARTTLS; this server must not.
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            return [r for r in responses if not r.startswith("250-AUTH")]
        Handler.handle_EHLO = handle_EHLO
    controller = LoggingController(Handler(), **kwargs)
    controller.start()
    print("READY", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    sys.exit(main())
