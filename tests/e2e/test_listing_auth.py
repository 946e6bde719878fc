"""Black-box tests of the basic-authentication gate in front of the listing."""

import base64

import pytest

CONFIG = 'listings_auth_user: alice\nlistings_auth_pass: "s3cret: yes"\n'
CHALLENGE = 'Basic realm="Kivo bug reports"'


def basic(user, password, scheme="Basic"):
    return {"Authorization": scheme + " " + base64.b64encode(f"{user}:{password}".encode()).decode()}


@pytest.fixture
def svc(start):
    s = start(CONFIG)
    (s.bugs / "2024-03-05" / "142301-K7QZ2MBA").mkdir(parents=True)
    (s.bugs / "2024-03-05" / "142301-K7QZ2MBA" / "notes.txt").write_bytes(b"notes")
    return s


@pytest.mark.parametrize("headers", [
    {},
    basic("alice", "wrong"),
    basic("alic", "s3cret: yes"),
    basic("alice", "s3cret: yes", scheme="Bearer"),
    basic("alice", "s3cret"),
    {"Authorization": "Basic !!!!"},
    {"Authorization": "Basic " + base64.b64encode(b"alice").decode()},
])
def test_refused(svc, headers):
    for path in ["/api/listing/2024-03-05/142301-K7QZ2MBA/notes.txt", "/api/listing/nowhere"]:
        status, h, body = svc.request("GET", path, headers=headers)
        assert status == 401, (headers, path)
        assert h["WWW-Authenticate"] == CHALLENGE
        assert h["Content-Type"] == "text/plain; charset=utf-8"
        assert body == b"Unauthorised.\n"
        assert "Content-Security-Policy" not in h
    assert not any(line.startswith("Serving") for line in svc.log_lines()), "the gate comes first"
    assert "s3cret" not in svc.stderr()


@pytest.mark.parametrize("scheme", ["Basic", "basic", "BASIC"])
def test_accepted(svc, scheme):
    status, _, body = svc.request("GET", "/api/listing/2024-03-05/142301-K7QZ2MBA/notes.txt",
                                  headers=basic("alice", "s3cret: yes", scheme))
    assert (status, body) == (200, b"notes")
    status, _, body = svc.request("GET", "/api/listing/nowhere", headers=basic("alice", "s3cret: yes", scheme))
    assert (status, body) == (404, b"404 page not found\n")
    assert "Serving /nowhere" in svc.log_lines()
