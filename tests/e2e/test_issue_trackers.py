"""Issues in GitHub and GitLab: the service against loopback peers playing both APIs
(GitHub through github_api_url, GitLab through gitlab_url)."""

import json
import subprocess
import time

import pytest

from conftest import BIN
from http_peer import HttpPeer

PREFIX = "http://bugs.example/api"
GH_TOKEN = "ghp-SECRET-github-token"
GL_TOKEN = "glpat-SECRET-gitlab-token"


def config(github=None, gitlab=None, extra=""):
    """github/gitlab: (peer base URL, mapping YAML lines) or None."""
    lines = [f"api_prefix: {PREFIX}"]
    if github is not None:
        url, mappings = github
        lines += [f"github_token: {GH_TOKEN}", f"github_api_url: {url}",
                  "github_project_mappings:"] + [f"  {k}: {json.dumps(v)}" for k, v in mappings.items()]
    if gitlab is not None:
        url, mappings = gitlab
        lines += [f"gitlab_token: {GL_TOKEN}", f"gitlab_url: {json.dumps(url)}",
                  "gitlab_project_mappings:"] + [f"  {k}: {v}" for k, v in mappings.items()]
    return "\n".join(lines) + "\n" + extra


def submit_json(svc, doc):
    return svc.request("POST", "/api/submit", body=json.dumps(doc).encode(),
                       headers={"Content-Type": "application/json"})


def submit_multipart(svc, fields, files):
    boundary = "tr4ckers"
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                f"{value}\r\n").encode()
    for name, filename, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return svc.request("POST", "/api/submit", body=out,
                       headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})


def listing_url(svc):
    [day] = list(svc.bugs.iterdir())
    [report] = list(day.iterdir())
    return f"{PREFIX}/listing/{day.name}/{report.name}"


def issue_body(text, data, listing, files=()):
    body = f"User message:\n\n{text}\n\n"
    body += "".join(f"{k}: `{data[k]}`  \n" for k in sorted(data))
    body += f"\n[Logs]({listing})"
    body += "".join(f" / [{f}]({listing}/{f})" for f in files)
    return body


def ordered(recorded):
    """The JSON body as a list of (member, value) in the order sent."""
    return json.loads(recorded.body, object_pairs_hook=list)


def assert_no_token(svc):
    for text in (svc.stderr(), svc.stdout()):
        assert GH_TOKEN not in text and GL_TOKEN not in text


def test_github_issue_request_and_report_url(start):
    with HttpPeer() as gh:
        gh.respond(201, {"id": 1, "html_url": "https://github.example/acme/tools/issues/1"})
        svc = start(config(github=(gh.url + "/ghe/api/v3", {"kivo": "acme/tools/tracker"})))
        status, headers, body = submit_json(svc, {
            "text": "  App crashed\non start  ", "app": "kivo", "labels": ["crash", "ui"],
            "data": {"device": "pixel", "Locale": "de"}, "version": "1.2"})
        assert status == 200, svc.stderr()
        assert json.loads(body) == {"report_url": "https://github.example/acme/tools/issues/1"}

        [req] = gh.requests
        assert req.method == "POST"
        # A missing "/" after github_api_url is added; the repository keeps its slash.
        assert req.path == "/ghe/api/v3/repos/acme/tools/tracker/issues"
        assert req.headers["Authorization"] == f"Bearer {GH_TOKEN}"
        assert req.headers["Accept"] == "application/vnd.github.v3+json"
        assert req.headers["Content-Type"] == "application/json"
        # The release that -version names, from the one place it is set.
        version = subprocess.run([BIN, "-version"], capture_output=True, text=True).stdout.split()[1]
        assert req.headers["User-Agent"] == f"bugdrop/{version}"
        listing = listing_url(svc)
        assert ordered(req) == [
            ("title", "App crashed"),
            ("body", issue_body("App crashed\non start",
                                {"device": "pixel", "Locale": "de", "Version": "1.2"}, listing)),
            ("labels", ["crash", "ui"]),
        ]
        assert "Created issue: https://github.example/acme/tools/issues/1" in svc.log_lines()
        assert_no_token(svc)


@pytest.mark.parametrize("mapping, log_line, path", [
    (None, "Not creating GH issue for unknown app kivo", None),
    ("", "Not creating GH issue for unknown app kivo", None),
    ("acme", "Can't create GH issue for invalid repo acme", None),
    ("acme/", None, "/repos/acme//issues"),
])
def test_github_mappings(start, mapping, log_line, path):
    with HttpPeer() as gh, HttpPeer() as gl:
        gh.default(404, {"message": "Not Found"})
        gl.respond(200)  # the API base
        gl.respond(201, {"web_url": "https://gitlab.example/p/-/issues/9"})
        mappings = {"other": "x/y"} if mapping is None else {"kivo": mapping}
        svc = start(config(github=(gh.url + "/", mappings), gitlab=(gl.url, {"kivo": 9})))
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        if path is None:
            # No GitHub issue and no error: GitLab still gets the report.
            assert status == 200, svc.stderr()
            assert json.loads(body) == {"report_url": "https://gitlab.example/p/-/issues/9"}
            assert gh.requests == []
            assert log_line in svc.log_lines()
            assert len([r for r in gl.requests if r.method == "POST"]) == 1
        else:
            # The empty repository name is sent as it is; GitHub's refusal fails the
            # submission before GitLab.
            assert (status, body) == (500, b"Internal error\n")
            assert [r.path for r in gh.requests] == [path]
            assert gl.requests == []
            [line] = [l for l in svc.log_lines() if l.startswith("Error handling report submission:")]
            assert line == ("Error handling report submission: POST "
                            f"{gh.url}/repos/acme//issues: 404 Not Found")
        assert_no_token(svc)


def test_gitlab_issue_request_with_labels_and_attachments(start):
    with HttpPeer() as gl:
        gl.respond(200, {"version": "16"})
        gl.respond(201, {"id": 5, "web_url": "https://gitlab.example/g/p/-/issues/5"})
        extra = ("gitlab_project_labels:\n  kivo: [ui, mobile]\n  other: [nope]\n"
                 "gitlab_issue_confidential: yes\n")
        svc = start(config(gitlab=(gl.url + "/gitlab", {"kivo": 42, "other": 1}), extra=extra))
        status, _, body = submit_multipart(
            svc, [("text", "Screen froze"), ("app", "kivo"), ("label", "crash"),
                  ("label", "a,b"), ("version", "2.0")],
            [("file", "screen.png", b"\x89PNG"), ("file", "state.json", b"{}"),
             ("log", "console.log", b"line\n")])
        assert status == 200, svc.stderr()
        assert json.loads(body) == {"report_url": "https://gitlab.example/g/p/-/issues/5"}

        base, post = gl.requests
        # The API base is fetched once, without the token, before the first request.
        assert (base.method, base.path) == ("GET", "/gitlab/api/v4/")
        assert base.headers.get("PRIVATE-TOKEN") is None
        assert (post.method, post.path) == ("POST", "/gitlab/api/v4/projects/42/issues")
        assert post.headers["PRIVATE-TOKEN"] == GL_TOKEN
        assert post.headers["Accept"] == "application/json"
        assert post.headers["Content-Type"] == "application/json"
        listing = listing_url(svc)
        assert ordered(post) == [
            ("title", "Screen froze"),
            ("description", issue_body("Screen froze", {"Version": "2.0"}, listing,
                                       ["screen.png", "state.json"])),
            ("confidential", True),
            # Configured labels first, then the report's; a comma is not escaped.
            ("labels", "ui,mobile,crash,a,b"),
        ]
        assert "Created issue: https://gitlab.example/g/p/-/issues/5" in svc.log_lines()
        assert_no_token(svc)


def test_gitlab_unmapped_app_goes_to_project_zero_without_labels(start):
    with HttpPeer() as gl:
        gl.default(201, {"web_url": "https://gitlab.example/0"})
        svc = start(config(gitlab=(gl.url + "/api/v4", {"other": 3})))
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert status == 200, svc.stderr()
        post = gl.requests[-1]
        assert post.path == "/api/v4/projects/0/issues"
        assert ordered(post) == [("title", "t"),
                                 ("description", issue_body("t", {}, listing_url(svc))),
                                 ("confidential", False)]


def test_both_trackers_gitlab_url_wins(start):
    with HttpPeer() as gh, HttpPeer() as gl:
        gh.respond(201, {"html_url": "https://github.example/1"})
        gl.default(201, {"web_url": "https://gitlab.example/2"})
        svc = start(config(github=(gh.url, {"kivo": "acme/app"}), gitlab=(gl.url, {"kivo": 2})))
        status, _, body = submit_json(svc, {"text": "both", "app": "kivo", "labels": []})
        assert status == 200, svc.stderr()
        assert json.loads(body) == {"report_url": "https://gitlab.example/2"}
        assert ordered(gh.requests[0])[2] == ("labels", [])
        created = [l for l in svc.log_lines() if l.startswith("Created issue:")]
        assert created == ["Created issue: https://github.example/1",
                           "Created issue: https://gitlab.example/2"]


@pytest.mark.parametrize("failing", ["github", "gitlab"])
def test_error_status_fails_submission_and_stops_the_chain(start, failing):
    with HttpPeer() as gh, HttpPeer() as gl, HttpPeer() as hook:
        gh.default(*((500, "oops") if failing == "github" else (201, {"html_url": "h"})))
        gl.respond(200)
        gl.default(*((403, {"message": "403 Forbidden"}) if failing == "gitlab" else (201, {})))
        extra = f"generic_webhook_urls:\n  - {hook.url}/hook\n"
        svc = start(config(github=(gh.url, {"kivo": "acme/app"}), gitlab=(gl.url, {"kivo": 4}),
                           extra=extra))
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert (status, body) == (500, b"Internal error\n")
        assert len(gh.requests) == 1
        if failing == "github":
            assert gl.requests == []
            want = f"POST {gh.url}/repos/acme/app/issues: 500 oops"
        else:
            assert [r.method for r in gl.requests] == ["GET", "POST"]
            want = f"POST {gl.url}/api/v4/projects/4/issues: 403 403 Forbidden"
        assert f"Error handling report submission: {want}" in svc.log_lines()
        # The webhook step comes after both trackers and announces each send before it
        # starts it, all before the answer: no announcement, no send.
        assert not any("generic webhook" in line for line in svc.log_lines())
        assert hook.requests == []
        assert_no_token(svc)


def test_gitlab_retries_then_succeeds(start):
    with HttpPeer() as gl:
        gl.respond(200)
        gl.respond(500, "down")
        gl.respond(429, {"message": "slow down"}, headers={"RateLimit-Reset": "1"})
        gl.respond(201, {"web_url": "https://gitlab.example/3"})
        svc = start(config(gitlab=(gl.url, {"kivo": 3})))
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert status == 200, svc.stderr()
        assert json.loads(body) == {"report_url": "https://gitlab.example/3"}
        posts = [r for r in gl.requests if r.method == "POST"]
        assert len(posts) == 3
        assert len({r.body for r in posts}) == 1


def test_gitlab_gives_up_after_six_attempts(start):
    with HttpPeer() as gl:
        gl.respond(200)
        # A reset already past waits only the short floor between attempts.
        gl.default(429, {"message": "429 Too Many Requests"}, headers={"RateLimit-Reset": "1"})
        svc = start(config(gitlab=(gl.url, {"kivo": 3})))
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert (status, body) == (500, b"Internal error\n")
        assert [r.method for r in gl.requests] == ["GET"] + ["POST"] * 6
        assert (f"Error handling report submission: POST {gl.url}/api/v4/projects/3/issues: "
                "429 429 Too Many Requests") in svc.log_lines()


def test_gitlab_small_announced_limit_still_sends(start):
    # 60 requests a minute gives a burst of 0.33 requests; each request must still go out.
    with HttpPeer() as gl:
        gl.respond(200, headers={"RateLimit-Limit": "60"})
        gl.default(201, {"web_url": "https://gitlab.example/p"})
        svc = start(config(gitlab=(gl.url, {"kivo": 3})))
        for _ in range(2):
            status, _, _ = submit_json(svc, {"text": "t", "app": "kivo"})
            assert status == 200, svc.stderr()
        assert [r.method for r in gl.requests] == ["GET", "POST", "POST"]


def test_gitlab_without_url_fails_every_submission(start):
    svc = start(config(gitlab=("", {"kivo": 1})))
    status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
    assert (status, body) == (500, b"Internal error\n")
    assert ('Error handling report submission: POST "/api/v4/projects/1/issues": '
            'the URL has no scheme (http or https)') in svc.log_lines()


def test_bad_gitlab_url_is_fatal_at_start(start):
    svc = start(config(gitlab=("http://gitlab.example:port", {})), wait=False)
    assert svc.wait_exit() == 1
    assert svc.log_lines()[-1] == ('Failed to create GitLab client: invalid URL '
                                   '"http://gitlab.example:port/": invalid port ":port" after host')


def test_github_rate_limit_refuses_without_sending(start):
    with HttpPeer() as gh:
        reset = int(time.time()) + 3600
        gh.respond(201, {"html_url": "https://github.example/1"},
                   headers={"X-RateLimit-Limit": "5000", "X-RateLimit-Remaining": "0",
                            "X-RateLimit-Reset": str(reset)})
        svc = start(config(github=(gh.url, {"kivo": "acme/app"})))
        assert submit_json(svc, {"text": "t", "app": "kivo"})[0] == 200
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert (status, body) == (500, b"Internal error\n")
        assert len(gh.requests) == 1
        until = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(reset))
        assert (f"Error handling report submission: POST {gh.url}/repos/acme/app/issues: not sent: "
                f"GitHub's rate limit of 5000 requests is used up until {until}"
                ) in svc.log_lines()


def test_github_rate_limit_past_reset_sends_again(start):
    with HttpPeer() as gh:
        gh.default(201, {"html_url": "https://github.example/1"},
                   headers={"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": "1000"})
        svc = start(config(github=(gh.url, {"kivo": "acme/app"})))
        for _ in range(2):
            assert submit_json(svc, {"text": "t", "app": "kivo"})[0] == 200
        assert len(gh.requests) == 2


def test_https_tracker_verified_against_ssl_cert_file(start, tmp_path):
    from smtp_peer import TestCA

    ca = TestCA(tmp_path / "ca")
    with HttpPeer(ssl_context=ca.server_context()) as gh:
        gh.default(201, {"html_url": "https://github.example/tls"})
        cfg = config(github=(gh.url, {"kivo": "acme/app"}))
        trusted = start(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
        status, _, body = submit_json(trusted, {"text": "t", "app": "kivo"})
        assert status == 200, trusted.stderr()
        assert json.loads(body) == {"report_url": "https://github.example/tls"}
        assert len(gh.requests) == 1

        # Trusting another CA only, the peer's certificate is refused and nothing is sent.
        other = TestCA(tmp_path / "other")
        untrusted = start(cfg, env={"SSL_CERT_FILE": other.ca_cert})
        status, _, body = submit_json(untrusted, {"text": "t", "app": "kivo"})
        assert (status, body) == (500, b"Internal error\n")
        assert len(gh.requests) == 1
        [line] = [l for l in untrusted.log_lines()
                  if l.startswith("Error handling report submission:")]
        assert line.startswith(f'Error handling report submission: POST "{gh.url}/repos/acme/app/issues": ')
        assert "certificate" in line


class ConnectProxy:
    """A loopback proxy that answers CONNECT by tunnelling to one fixed local port,
    whatever host the client names; it records the CONNECT lines it was sent."""

    def __init__(self, target_port):
        import socket
        import threading
        self.target_port = target_port
        self.requests = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        import socket
        import threading
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    break
                head += chunk
            self.requests.append(head.split(b"\r\n")[0].decode())
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(2)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


def test_github_at_its_public_address_through_https_proxy(start, tmp_path):
    """Without github_api_url the client goes to api.github.com; HTTPS_PROXY, honoured
    for https addresses, lets a loopback peer with its own trust anchor play GitHub. The
    loopback GitLab peer is reached directly although HTTP_PROXY names a dead proxy."""
    from smtp_peer import TestCA

    ca = TestCA(tmp_path / "ca", dns=("api.github.com",), ips=())
    with HttpPeer(ssl_context=ca.server_context()) as gh, HttpPeer() as gl:
        gh.default(201, {"html_url": "https://github.com/acme/app/issues/7"})
        gl.respond(200)
        gl.respond(201, {"web_url": "https://gitlab.example/7"})
        proxy = ConnectProxy(int(gh.url.rsplit(":", 1)[1]))
        try:
            cfg = "\n".join([f"api_prefix: {PREFIX}", f"github_token: {GH_TOKEN}",
                             "github_project_mappings:", "  kivo: acme/app",
                             f"gitlab_token: {GL_TOKEN}", f"gitlab_url: {gl.url}",
                             "gitlab_project_mappings:", "  kivo: 7", ""])
            svc = start(cfg, env={"HTTPS_PROXY": proxy.url, "HTTP_PROXY": "http://127.0.0.1:9",
                                  "SSL_CERT_FILE": ca.ca_cert})
            status, _, body = submit_json(svc, {"text": "via proxy", "app": "kivo"})
        finally:
            proxy.close()
        assert status == 200, svc.stderr()
        assert json.loads(body) == {"report_url": "https://gitlab.example/7"}
        assert proxy.requests == ["CONNECT api.github.com:443 HTTP/1.1"]
        [req] = gh.requests
        assert req.path == "/repos/acme/app/issues"
        assert req.headers["Authorization"] == f"Bearer {GH_TOKEN}"
        assert "Created issue: https://github.com/acme/app/issues/7" in svc.log_lines()
        assert [r.method for r in gl.requests] == ["GET", "POST"]


def test_dead_https_proxy_fails_the_github_step(start):
    with HttpPeer() as hook:
        cfg = "\n".join([f"api_prefix: {PREFIX}", f"github_token: {GH_TOKEN}",
                         "github_project_mappings:", "  kivo: acme/app",
                         "generic_webhook_urls:", f"  - {hook.url}/hook", ""])
        svc = start(cfg, env={"HTTPS_PROXY": "127.0.0.1:9"})
        status, _, body = submit_json(svc, {"text": "t", "app": "kivo"})
        assert (status, body) == (500, b"Internal error\n")
        assert ('Error handling report submission: POST "https://api.github.com/repos/acme/app/'
                'issues": connect to proxy 127.0.0.1:9: connection refused'
                ) in svc.log_lines()
        assert not any("generic webhook" in line for line in svc.log_lines())
        assert hook.requests == []
        assert_no_token(svc)
