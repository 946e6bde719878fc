"""A real SMTP server on loopback (aiosmtpd) that records what a client does, with
optional STARTTLS and AUTH PLAIN, and a test CA made with the openssl command line.

    ca = TestCA(tmp_path)                          # CA + server cert for localhost/127.0.0.1
    with SmtpPeer(tls=ca, users={"bugs": "pw"}) as peer:
        ... peer.server ... peer.messages[0].parsed["Subject"] ... peer.commands() ...

Point the service at the CA with env={"SSL_CERT_FILE": ca.ca_cert}.
"""

import email
import email.policy
import errno
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


class TestCA:
    """A throw-away CA and one server certificate signed by it."""

    __test__ = False  # not a pytest class

    def __init__(self, directory, dns=("localhost",), ips=("127.0.0.1",)):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.ca_key, self.ca_cert = str(d / "ca.key"), str(d / "ca.pem")
        self.key, self.cert = str(d / "server.key"), str(d / "server.pem")
        run = lambda *args: subprocess.run(args, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=bugdrop test CA", "-keyout", self.ca_key, "-out", self.ca_cert,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        csr = str(d / "server.csr")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=smtp test server",
            "-keyout", self.key, "-out", csr)
        san = ",".join([f"DNS:{n}" for n in dns] + [f"IP:{i}" for i in ips])
        ext = d / "server.ext"
        ext.write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
            "-CAcreateserial", "-days", "2", "-out", self.cert, "-extfile", str(ext))

    def server_context(self):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx


class Message:
    def __init__(self, mail_from, mail_options, rcpt_tos, data, tls):
        self.mail_from = mail_from
        self.mail_options = mail_options
        self.rcpt_tos = rcpt_tos
        self.data = data  # the bytes after DATA, dot-stuffing undone, CR LF kept
        self.tls = tls
        self.parsed = email.message_from_bytes(data, policy=email.policy.default)


def _free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SmtpPeer:
    """Options:
    host        address to listen on (127.0.0.2 stands for a host that is not "local")
    tls         a TestCA: offer STARTTLS with its server certificate
    users       {login: password}: accept AUTH PLAIN with these; AUTH is offered before
                TLS only when auth_before_tls is set
    drop        EHLO keywords to leave out of the answer ("8BITMIME", "SMTPUTF8", "AUTH")
    refuse_ehlo answer EHLO with 502, so the client must fall back to HELO
    refuse_rcpt addresses whose RCPT TO is answered with 550
    """

    def __init__(self, host="127.0.0.1", tls=None, users=None, auth_before_tls=False,
                 drop=(), refuse_ehlo=False, refuse_rcpt=()):
        self.host = host
        self.port = _free_port(host)
        self.server = f"{host}:{self.port}"
        self.events = []     # (command, detail, tls) in order
        self.messages = []
        self.connections = 0
        self._lock = threading.Lock()
        peer = self
        drop = {d.upper() for d in drop}

        def tls_of(server):
            return server.session is not None and server.session.ssl is not None

        def record(server, command, detail=None):
            with peer._lock:
                peer.events.append((command, detail, tls_of(server)))

        class Handler:
            async def handle_EHLO(self, server, session, envelope, hostname, responses):
                record(server, "EHLO", hostname)
                if refuse_ehlo:
                    return ["502 5.5.2 EHLO not here"]
                session.host_name = hostname  # what aiosmtpd does itself without a hook
                return [r for r in responses if r[4:].split(" ")[0].upper() not in drop]

            async def handle_HELO(self, server, session, envelope, hostname):
                record(server, "HELO", hostname)
                session.host_name = hostname
                return f"250 {server.hostname}"

            def handle_STARTTLS(self, server, session, envelope):
                # Called (not awaited) once the TLS handshake is done.
                record(server, "STARTTLS")
                return True

            async def handle_MAIL(self, server, session, envelope, address, mail_options):
                record(server, "MAIL", (address, list(mail_options)))
                envelope.mail_from = address
                envelope.mail_options.extend(mail_options)
                return "250 OK"

            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                record(server, "RCPT", address)
                if address in refuse_rcpt:
                    return f"550 5.1.1 <{address}>: Recipient address rejected"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                record(server, "DATA")
                with peer._lock:
                    peer.messages.append(Message(envelope.mail_from, list(envelope.mail_options),
                                                 list(envelope.rcpt_tos),
                                                 envelope.original_content, tls_of(server)))
                return "250 OK: queued"

            async def handle_QUIT(self, server, session, envelope):
                record(server, "QUIT")
                return "221 Bye"

        def authenticator(server, session, envelope, mechanism, auth_data):
            login = auth_data.login.decode()
            password = auth_data.password.decode()
            record(server, "AUTH", (mechanism, login, password))
            return AuthResult(success=users is not None and users.get(login) == password)

        kwargs = dict(enable_SMTPUTF8=True, decode_data=False)
        if tls is not None:
            kwargs["tls_context"] = tls.server_context()
        if users is not None:
            kwargs["authenticator"] = authenticator
            kwargs["auth_require_tls"] = not auth_before_tls

        class Counting(Controller):
            def factory(self):
                with peer._lock:
                    peer.connections += 1
                return SMTP(self.handler, **self.SMTP_kwargs)

        self._new_controller = lambda port: Counting(Handler(), hostname=host, port=port, **kwargs)
        self._controller = self._new_controller(self.port)

    def commands(self):
        with self._lock:
            return [e[0] for e in self.events]

    def wait_messages(self, n, timeout=10):
        deadline = time.time() + timeout
        while True:
            with self._lock:
                if len(self.messages) >= n:
                    return list(self.messages)
            if time.time() > deadline:
                raise AssertionError(f"got {len(self.messages)} messages, wanted {n}: {self.events}")
            time.sleep(0.02)

    def __enter__(self):
        # The free port may have been taken before the peer binds it: take another.
        for attempt in range(10):
            try:
                self._controller.start()
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE or attempt == 9:
                    raise
                self.port = _free_port(self.host)
                self.server = f"{self.host}:{self.port}"
                self._controller = self._new_controller(self.port)
        with self._lock:
            self.connections = 0  # start() makes one connection of its own
        return self

    def __exit__(self, *exc):
        self._controller.stop()
