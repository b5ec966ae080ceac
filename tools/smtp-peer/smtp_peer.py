#!/usr/bin/python3
"""An SMTP peer for the mail adapter's tests, on Debian's aiosmtpd.

Listens on 127.0.0.1 in one mode and appends what it receives (AUTH attempts, recipients,
messages) as JSON lines to the record file. Prints "listening <port>" once it accepts.

Modes: starttls (STARTTLS, AUTH PLAIN and LOGIN after TLS), implicit (TLS from the first byte),
no-starttls (plain only), login-only (STARTTLS, AUTH LOGIN only), refuse-password (every AUTH
fails), refuse-recipient (addresses starting with "refused" get 550), drop-after-data (the
connection closes after the message data, before the final reply).
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    args = parser.parse_args()
    with open(args.password_file, "rb") as f:
        password = f.read()

    def record(event):
        with open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login if isinstance(auth_data, LoginPassword) else b""
        secret = auth_data.password if isinstance(auth_data, LoginPassword) else b""
        ok = (args.mode != "refuse-password" and login == args.user.encode()
              and secret == password)
        record({"event": "auth", "mechanism": mechanism, "login": login.decode("utf-8", "replace"),
                "password_matches": secret == password, "accepted": ok})
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            record({"event": "rcpt", "address": address})
            if args.mode == "refuse-recipient" and address.startswith("refused"):
                return "550 5.1.1 no such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record({"event": "message", "mail_from": envelope.mail_from,
                    "rcpt_tos": envelope.rcpt_tos,
                    "data": base64.b64encode(envelope.original_content).decode()})
            if args.mode == "drop-after-data":
                server.transport.close()
            return "250 2.0.0 queued"

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    implicit = args.mode == "implicit"
    starttls = args.mode not in ("implicit", "no-starttls")
    kwargs = {
        "authenticator": authenticator,
        "auth_require_tls": not implicit,
        "decode_data": False,
        "hostname": "smtp.test",
    }
    if starttls:
        kwargs["tls_context"] = context
    if args.mode == "login-only":
        kwargs["auth_exclude_mechanism"] = ["PLAIN"]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(Handler(), **kwargs), "127.0.0.1", args.port,
        ssl=context if implicit else None))
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
