"""E-mail: every stored report mailed through a real SMTP server (aiosmtpd) on loopback,
with STARTTLS, AUTH PLAIN, extensions switched on and off, and refusals."""

import base64
import email.header
import json
import re
import threading

import pytest

from forms import multipart
from http_peer import HttpPeer
from smtp_peer import SmtpPeer, TestCA

PREFIX = "http://bugs.example/api"
PASSWORD = "SECRET-smtp-pass"


def config(peer_or_server, to=("ops@example.com",), extra=""):
    server = peer_or_server if isinstance(peer_or_server, str) else peer_or_server.server
    lines = [f"api_prefix: {PREFIX}", f"smtp_server: {json.dumps(server)}", "email_addresses:"]
    lines += [f"  - {json.dumps(t)}" for t in to]
    return "\n".join(lines) + "\n" + extra


def submit_json(svc, doc):
    return svc.request("POST", "/api/submit", body=json.dumps(doc).encode(),
                       headers={"Content-Type": "application/json"})


def report_dirs(svc):
    return sorted(r for day in svc.bugs.iterdir() for r in day.iterdir())


def header_lines(data):
    return data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


def text_of(part):
    """The decoded text, line ends as the receiving side reads them."""
    return part.get_content().replace("\r\n", "\n")


def assert_no_secret(svc, *secrets):
    for s in secrets:
        assert s not in svc.stderr() and s not in svc.stdout()


def test_report_without_files_is_one_quoted_printable_part(start):
    with SmtpPeer() as peer:
        svc = start(config(peer, to=["ops@example.com", "Dev Team <dev@example.com>"]))
        # The lone dot and the dotted line need SMTP's dot-stuffing to arrive intact.
        text = "Crash on start\nwhen the = key is held " + "x" * 90 + "\n.\n.hidden\ncaf\u00e9"
        status, _, body = submit_json(svc, {"text": text, "app": "kivo-web",
                                            "data": {"device": "pixel", "Version": "1.2"}})
        assert status == 200, svc.stderr()
        [m] = peer.wait_messages(1)

    assert peer.commands() == ["EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"]
    assert peer.events[0][1] == "localhost"
    assert m.mail_from == "bugdrop@localhost"
    assert m.rcpt_tos == ["ops@example.com", "dev@example.com"]
    assert m.mail_options == ["BODY=8BITMIME", "SMTPUTF8"]
    h = m.parsed
    assert h["From"] == "Bugdrop <bugdrop@localhost>"
    assert h["To"] == "ops@example.com, Dev Team <dev@example.com>"
    assert h["Subject"] == "[kivo-web] Crash on start"
    assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                        r"Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}", h["Date"]), h["Date"]
    assert re.fullmatch(r"<\d+\.\d+\.\d+@[^>]+>", h["Message-Id"]), h["Message-Id"]
    assert h["MIME-Version"] == "1.0"
    assert b"Content-Type: text/plain; charset=UTF-8" in header_lines(m.data)
    assert h["Content-Transfer-Encoding"] == "quoted-printable"
    assert text_of(h) == ("User message:\n\n" + text + "\n\n"
                               'Version: "1.2"\ndevice: "pixel"\n')
    for line in m.data.split(b"\r\n"):
        assert len(line) <= 78, line
        assert b"\n" not in line and b"\r" not in line


def test_attachments_then_logs_a_missing_file_left_out(start):
    # Slack answers slowly, so the attachment can be removed after it was stored and
    # before the e-mail step reads it.
    with SmtpPeer() as peer, HttpPeer() as slack:
        slack.respond(200, b"ok", delay=0.5)
        slack.default(200, b"ok")
        svc = start(config(peer, extra=f"slack_webhook_url: {slack.url}/hook\n"))
        png = bytes(range(256)) * 3
        body, headers = multipart(
            [("text", "App crashes"), ("app", "kivo")],
            [("file", "a.png", png), ("file", "gone.png", b"soon gone"),
             ("log", "console.log", b"line 1\nline 2\n")])

        result = {}
        t = threading.Thread(target=lambda: result.update(r=svc.request(
            "POST", "/api/submit", body=body, headers=headers)))
        t.start()
        slack.wait_requests(1)
        [report] = report_dirs(svc)
        (report / "gone.png").unlink()
        t.join()
        assert result["r"][0] == 200, result["r"]
        [m] = peer.wait_messages(1)

        stored = {p.name: p.read_bytes() for p in report.iterdir()}
    parts = list(m.parsed.iter_parts())
    assert m.parsed.get_content_type() == "multipart/mixed"
    assert re.fullmatch(rb"Content-Type: multipart/mixed;", header_lines(m.data)[-2])
    boundary = m.parsed.get_boundary()
    assert re.fullmatch(r"[0-9a-f]{60}", boundary), boundary
    assert header_lines(m.data)[-1] == b" boundary=" + boundary.encode()

    assert [p.get_filename() for p in parts] == [None, "a.png", "console.log.gz"]
    assert parts[0].get_content_type() == "text/plain"
    assert text_of(parts[0]).startswith("User message:\n\nApp crashes\n")
    assert parts[1].get_content_type() == "image/png"
    assert parts[2].get_content_type() == "application/gzip"
    for part in parts[1:]:
        name = part.get_filename()
        assert part["Content-Id"] == f"<{name}>"
        assert part["Content-Transfer-Encoding"] == "base64"
        assert part.get_content() == stored[name]
    # Part headers sorted by name, base64 in 76-character lines.
    raw_parts = m.data.split(b"--" + boundary.encode())[1:-1]
    png_part = raw_parts[1]
    names = [l.split(b":")[0] for l in header_lines(png_part.lstrip(b"\r\n"))
             if l and not l.startswith(b" ")]
    assert names == [b"Content-Disposition", b"Content-Id", b"Content-Transfer-Encoding",
                     b"Content-Type"]
    b64_lines = png_part.split(b"\r\n\r\n", 1)[1].strip(b"\r\n").split(b"\r\n")
    assert all(len(l) == 76 for l in b64_lines[:-1]) and 0 < len(b64_lines[-1]) <= 76
    assert base64.b64decode(b"".join(b64_lines)) == png


def decoded_subject(m):
    return str(email.header.make_header(email.header.decode_header(m.parsed["Subject"])))


def test_subjects(start):
    cases = [
        ({"app": "kivo-web", "text": "App crashes"}, "[kivo-web] App crashes", False),
        ({"app": "", "text": "App crashes"}, "[] App crashes", False),
        ({"app": "kivo", "text": "   \n"}, "[kivo] Untitled report", False),
        ({"app": "kivo", "text": "Absturz beim \u00d6ffnen \u2013 " + "\u00e4" * 40},
         "[kivo] Absturz beim \u00d6ffnen \u2013 " + "\u00e4" * 40, True),
        ({"app": "kivo\r\nBcc: victim@example.com", "text": "hi"},
         "[kivo\r\nBcc: victim@example.com] hi", True),
        # Too long for one header line: folded as encoded words, the text unchanged.
        ({"app": "kivo", "text": "x" * 1500 + "\nmore"}, "[kivo] " + "x" * 1500, True),
    ]
    with SmtpPeer() as peer:
        svc = start(config(peer))
        for i, (doc, _, _) in enumerate(cases):
            status, _, body = submit_json(svc, doc)
            assert status == 200, (doc, body)
            peer.wait_messages(i + 1)
    for m, (doc, want, encoded) in zip(peer.messages, cases):
        raw = [l for l in header_lines(m.data)]
        assert not any(l.lower().startswith(b"bcc") for l in raw), raw
        assert m.rcpt_tos == ["ops@example.com"]
        subject = m.data.split(b"\r\nSubject: ", 1)[1].split(b"\r\n")[0]
        assert subject.startswith(b"=?UTF-8?q?") == encoded, subject
        if not encoded:
            assert subject.decode() == want
        for line in raw:
            assert len(line) <= 78, line
        assert decoded_subject(m) == want


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.mark.parametrize("user,password", [("bugs", PASSWORD), ("bugs", "")])
def test_starttls_then_auth_plain(start, ca, user, password):
    with SmtpPeer(tls=ca, users={user: password}) as peer:
        svc = start(config(f"localhost:{peer.port}", extra=f"""
smtp_username: {user}
smtp_password: "{password}"
email_from: Reports <reports@example.com>
"""), env={"SSL_CERT_FILE": ca.ca_cert})
        status, _, body = submit_json(svc, {"app": "kivo", "text": "tls please"})
        assert status == 200, svc.stderr()
        [m] = peer.wait_messages(1)
    assert [(c, tls) for c, _, tls in peer.events] == [
        ("EHLO", False), ("STARTTLS", True), ("EHLO", True), ("AUTH", True), ("MAIL", True),
        ("RCPT", True), ("DATA", True), ("QUIT", True)]
    assert peer.events[3][1] == ("PLAIN", user, password)
    assert m.tls and m.mail_from == "reports@example.com"
    assert m.parsed["From"] == "Reports <reports@example.com>"
    assert_no_secret(svc, PASSWORD)


def test_certificate_checked_for_the_configured_host(start, ca, tmp_path):
    # The certificate names localhost and 127.0.0.1, not 127.0.0.2; and a CA the
    # service was not told about is no trust anchor at all.
    with SmtpPeer(host="127.0.0.2", tls=ca) as wrong_host, SmtpPeer(tls=ca) as untrusted:
        svc = start(config(wrong_host), env={"SSL_CERT_FILE": ca.ca_cert})
        status, _, _ = submit_json(svc, {"app": "kivo", "text": "x"})
        assert status == 500
        svc2 = start(config(untrusted), env={"SSL_CERT_FILE": str(tmp_path / "none.pem")})
        status, _, _ = submit_json(svc2, {"app": "kivo", "text": "x"})
        assert status == 500
    for peer, s in ((wrong_host, svc), (untrusted, svc2)):
        assert peer.commands() == ["EHLO"], peer.events
        assert peer.messages == []
        [line] = [l for l in s.log_lines() if l.startswith("Error handling report submission:")]
        assert "certificate verify failed" in line, line


def test_credentials_only_over_tls_or_to_a_local_host(start):
    users = {"bugs": PASSWORD}
    creds = f"smtp_username: bugs\nsmtp_password: {PASSWORD}\n"
    with SmtpPeer(host="127.0.0.2", users=users, auth_before_tls=True) as remote, \
            SmtpPeer(users=users, auth_before_tls=True) as local:
        refused = start(config(remote, extra=creds))
        status, _, _ = submit_json(refused, {"app": "kivo", "text": "x"})
        assert status == 500
        assert "Error handling report submission: unencrypted connection" in refused.log_lines()

        plain = start(config(remote))
        status, _, _ = submit_json(plain, {"app": "kivo", "text": "no credentials"})
        assert status == 200
        [m] = remote.wait_messages(1)
        assert not m.tls

        to_local = start(config(local, extra=creds))
        status, _, _ = submit_json(to_local, {"app": "kivo", "text": "local"})
        assert status == 200, to_local.stderr()
        local.wait_messages(1)
    assert remote.commands() == ["EHLO", "EHLO", "MAIL", "RCPT", "DATA", "QUIT"]
    assert local.commands() == ["EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]
    for s in (refused, plain, to_local):
        assert_no_secret(s, PASSWORD)


def test_credentials_need_a_server_that_offers_auth(start):
    creds = f"smtp_username: bugs\nsmtp_password: {PASSWORD}\n"
    with SmtpPeer(drop={"AUTH"}) as no_auth, SmtpPeer(refuse_ehlo=True) as helo_only:
        for peer in (no_auth, helo_only):
            svc = start(config(peer, extra=creds))
            status, _, _ = submit_json(svc, {"app": "kivo", "text": "x"})
            assert status == 500
            assert ("Error handling report submission: smtp: server doesn't support AUTH"
                    in svc.log_lines())
            assert peer.messages == []
    assert no_auth.commands() == ["EHLO"]
    assert helo_only.commands() == ["EHLO", "HELO"]


def test_extensions_decide_mail_from_parameters(start):
    with SmtpPeer(drop={"8BITMIME", "SMTPUTF8"}) as bare, SmtpPeer(drop={"SMTPUTF8"}) as eight, \
            SmtpPeer(refuse_ehlo=True) as helo_only:
        for peer in (bare, eight, helo_only):
            svc = start(config(peer))
            status, _, _ = submit_json(svc, {"app": "kivo", "text": "x"})
            assert status == 200, svc.stderr()
            peer.wait_messages(1)
    assert bare.messages[0].mail_options == []
    assert eight.messages[0].mail_options == ["BODY=8BITMIME"]
    assert helo_only.messages[0].mail_options == []
    assert helo_only.commands() == ["EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"]
    assert helo_only.events[1][1] == "localhost"


def test_first_refused_recipient_ends_the_send(start):
    with SmtpPeer(refuse_rcpt={"b@example.com"}) as peer, HttpPeer() as hook:
        svc = start(config(peer, to=["a@example.com", "b@example.com", "c@example.com"],
                           extra=f"generic_webhook_urls:\n  - {hook.url}/hook\n"))
        status, _, _ = submit_json(svc, {"app": "kivo", "text": "x"})
        assert status == 500
        assert peer.commands() == ["EHLO", "MAIL", "RCPT", "RCPT"]
        assert ("Error handling report submission: 550 5.1.1 <b@example.com>: Recipient address "
                "rejected" in svc.log_lines())
        assert hook.requests == [], "the webhooks come after the e-mail"


@pytest.mark.parametrize("extra", [
    'email_from: "Bugdrop"\n',
    "",  # with the bad recipient below
])
def test_unparsable_address_sends_nothing(start, extra):
    with SmtpPeer() as peer:
        to = ["ops@example.com"] if extra else ["ops@example.com", "a@b.com, c@d.com"]
        svc = start(config(peer, to=to, extra=extra))
        status, _, _ = submit_json(svc, {"app": "kivo", "text": "x"})
        assert status == 500
        [line] = [l for l in svc.log_lines() if l.startswith("Error handling report submission:")]
        assert line.startswith("Error handling report submission: mail: "), line
    assert peer.connections == 0


def test_unreachable_server_fails_the_submission(start):
    with SmtpPeer() as peer:
        server = peer.server
    svc = start(config(server))
    status, _, body = submit_json(svc, {"app": "kivo", "text": "x"})
    assert status == 500 and body == b"Internal error\n"
    [line] = [l for l in svc.log_lines() if l.startswith("Error handling report submission:")]
    assert "connection refused" in line, line
