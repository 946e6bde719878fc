"""Start-up: options, configuration, notices, fatal exits, the routes and /health."""

import re
import socket
import subprocess
import time

import pytest

from conftest import BIN, HERE, free_port

SAMPLE = HERE.parent.parent / "bugdrop.sample.yaml"

GITHUB = "No github_token configured. Reporting bugs to github is disabled."
GITLAB = "No gitlab_token configured. Reporting bugs to gitlab is disaled."
SLACK = "No slack_webhook_url configured. Reporting bugs to slack is disabled."
WEBHOOKS = "No generic_webhook_urls configured."
LISTING = "No listings_auth_user/pass configured. No authentication is running for /api/listing"
ALL_NOTICES = [GITHUB, GITLAB, SLACK, WEBHOOKS, LISTING]

LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def strip_log_prefix(lines):
    """Marks logger lines with "LOG " in place of their time prefix, so that one list
    shows both channels in the order they were written."""
    return ["LOG " + l[20:] if LOG_PREFIX.match(l) else l for l in lines]


def run_to_exit(tmp_path, config, args, timeout=10):
    """Runs bugdrop to its end with stdout and stderr on one pipe; returns (status, lines)."""
    if config is not None:
        (tmp_path / "bugdrop.yaml").write_text(config)
    p = subprocess.run([BIN, *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, strip_log_prefix(p.stdout.decode(errors="replace").splitlines())


class Combined:
    """A serving bugdrop whose two output channels share one file, to check their
    relative order."""

    def __init__(self, workdir, config):
        (workdir / "bugdrop.yaml").write_text(config)
        self.port = free_port()
        self.listen = f"127.0.0.1:{self.port}"
        self.out_path = workdir / "out.txt"
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([BIN, "-config", "bugdrop.yaml", "-listen", self.listen],
                                     cwd=workdir, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=subprocess.STDOUT)

    def lines_when_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            assert self.proc.poll() is None, self.out_path.read_text()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.02)
        return strip_log_prefix(self.out_path.read_text().splitlines())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()


@pytest.fixture
def combined(tmp_path):
    started = []

    def _start(config):
        c = Combined(tmp_path, config)
        started.append(c)
        return c

    yield _start
    for c in started:
        c.stop()


def test_empty_config_prints_every_notice_and_logs_in_order(combined, tmp_path):
    svc = combined("")
    lines = svc.lines_when_listening()
    assert lines == [GITHUB, GITLAB, SLACK, WEBHOOKS,
                     f"LOG Using http://localhost:{svc.port}/api/listing as public URI",
                     LISTING,
                     f"LOG Listening on {svc.listen}"]
    assert (tmp_path / "bugs").is_dir()


def test_missing_config_file_is_fatal_before_any_other_output(tmp_path):
    status, lines = run_to_exit(tmp_path, None, ["-config", "nope.yaml", "-listen", "127.0.0.1:1"])
    assert status == 1
    assert lines == ["LOG Invalid config file: open nope.yaml: no such file or directory"]


@pytest.mark.parametrize("config, line", [
    ("api_prefix: x\ngithub_token:\n  - a\n",
     "LOG Invalid config file: yaml: line 3: expected a string, not a list"),
    ("github_token: 'unterminated\nslack_webhook_url: x\n", "LOG Invalid config file: yaml: line "),
])
def test_bad_config_is_fatal_with_the_line(tmp_path, config, line):
    status, lines = run_to_exit(tmp_path, config, ["-listen", "127.0.0.1:1"])
    assert status == 1
    assert len(lines) == 1 and lines[0].startswith(line), lines


def test_unknown_key_is_ignored_silently(start):
    svc = start("github_tokn: abc\nGithub_Token: def\n")
    assert GITHUB in svc.stdout().splitlines()
    assert "github_tok" not in svc.stderr().lower()


@pytest.mark.parametrize("config", ["listings_auth_user: alice\n", "listings_auth_pass: secret\n"])
def test_only_one_credential_refuses_to_start(start, config):
    svc = start(config, wait=False)
    assert svc.wait_exit() == 1
    assert LISTING not in svc.stdout()
    assert svc.log_lines()[-1] == (
        "Only one of listings_auth_user and listings_auth_pass configured. Refusing to serve "
        "/api/listing without authentication, aborting...")
    assert not any(line.startswith("Listening on") for line in svc.log_lines())


def test_listing_behind_basic_auth_with_both_credentials(start):
    svc = start("listings_auth_user: alice\nlistings_auth_pass: secret\n")
    assert LISTING not in svc.stdout()
    status, headers, body = svc.request("GET", "/api/listing/")
    assert status == 401
    assert headers["WWW-Authenticate"] == 'Basic realm="Kivo bug reports"'
    status, _, _ = svc.request("GET", "/api/listing/",
                               headers={"Authorization": "Basic YWxpY2U6c2VjcmV0"})
    assert status == 200


def test_api_prefix_loses_all_trailing_slashes(start):
    svc = start("api_prefix: https://bugs.example.com/api///\n")
    assert "Using https://bugs.example.com/api/listing as public URI" in svc.log_lines()


def test_bare_port_is_fatal_when_the_prefix_needs_it(tmp_path):
    status, lines = run_to_exit(tmp_path, "", ["-listen", "9110"])
    assert status == 1
    assert lines[:4] == [GITHUB, GITLAB, SLACK, WEBHOOKS]
    assert lines[4:] == ["LOG address 9110: missing port in address"]


def test_bare_port_with_api_prefix_fails_only_when_listening(tmp_path):
    status, lines = run_to_exit(tmp_path, "api_prefix: http://bugs.example.com/api\n",
                                ["-listen", "9110"])
    assert status == 1
    assert lines[:7] == [GITHUB, GITLAB, SLACK, WEBHOOKS,
                         "LOG Using http://bugs.example.com/api/listing as public URI",
                         LISTING, "LOG Listening on 9110"]
    assert len(lines) == 8 and lines[7].startswith("LOG ") and len(lines[7]) > 4, lines


def test_port_taken_fails_after_every_notice(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = f"127.0.0.1:{taken.getsockname()[1]}"
        status, lines = run_to_exit(tmp_path, "", ["-listen", listen])
    assert status == 1
    assert lines[:7] == [GITHUB, GITLAB, SLACK, WEBHOOKS,
                         f"LOG Using http://localhost:{listen.split(':')[1]}/api/listing as public URI",
                         LISTING, f"LOG Listening on {listen}"]
    assert len(lines) == 8 and "address already in use" in lines[7], lines


def test_email_without_smtp_server_is_fatal_after_three_notices(tmp_path):
    status, lines = run_to_exit(tmp_path, "email_addresses: [a@example.com]\n",
                                ["-listen", "127.0.0.1:1"])
    assert status == 1
    assert lines == [GITHUB, GITLAB, SLACK,
                     "LOG Email address(es) specified but no smtp_server configured. "
                     "Wrong configuration, aborting..."]


def test_gitlab_url_is_parsed_only_with_a_token(start, tmp_path):
    bad_url = "gitlab_url: 'http://[::1'\n"
    svc = start(bad_url)
    assert GITLAB in svc.stdout().splitlines()

    status, lines = run_to_exit(tmp_path, bad_url + "gitlab_token: t\n", ["-listen", "127.0.0.1:1"])
    assert status == 1
    assert lines[0] == GITHUB
    assert lines[1].startswith("LOG Failed to create GitLab client: ") and len(lines) == 2, lines

    # The parser quotes the address; a password in it is masked.
    status, lines = run_to_exit(tmp_path, "gitlab_token: t\ngitlab_url: 'http://me:pa55@a b'\n",
                                ["-listen", "127.0.0.1:1"])
    assert status == 1
    assert lines[1] == ('LOG Failed to create GitLab client: '
                        'invalid URL "http://me:xxxxx@a b/": invalid character " " in host name'), lines


def test_configured_destinations_print_no_notice(start):
    svc = start("github_token: t\ngitlab_token: t\ngitlab_url: http://127.0.0.1:1\n"
                "slack_webhook_url: http://127.0.0.1:1/hook\n"
                "generic_webhook_urls: [http://127.0.0.1:1/a, http://127.0.0.1:1/b]\n")
    assert svc.stdout().splitlines() == [
        "Will forward metadata of all requests to  [http://127.0.0.1:1/a http://127.0.0.1:1/b]",
        LISTING]


def test_webhook_notice_masks_a_password_and_query_values_in_a_url(start):
    svc = start("generic_webhook_urls: ['http://hook:pa55@127.0.0.1:1/a?t=1', "
                "'http://hook@127.0.0.1:1/b', 'http://[::1/c', 'http://u:pa55@a b/?k=v']\n")
    assert svc.stdout().splitlines()[-2] == (
        "Will forward metadata of all requests to  "
        "[http://hook:xxxxx@127.0.0.1:1/a?t=xxxxx http://hook@127.0.0.1:1/b http://[::1/c "
        "http://u:xxxxx@a b/?k=xxxxx]")
    assert "pa55" not in svc.stdout() + svc.stderr()


def test_sample_config_starts_disabled_and_every_key_in_it_is_valid(start):
    sample = SAMPLE.read_text()
    svc = start(sample)
    assert svc.stdout().splitlines() == ALL_NOTICES

    # Uncommenting every setting must give a file that loads, with every destination on.
    uncommented = re.sub(r"^#([a-z_]+:|  )", r"\1", sample, flags=re.M)
    assert "github_token:" in uncommented and "\n  - " in uncommented
    svc = start(uncommented)
    assert svc.stdout().splitlines() == [
        "Will forward metadata of all requests to  [https://hooks.example.com/bugdrop]"]


def test_health(service):
    for method in ("GET", "POST"):
        status, headers, body = service.request(method, "/health")
        assert (status, body) == (200, b"ok"), method
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
    status, headers, body = service.request("HEAD", "/health")
    assert (status, body) == (200, b"")
    status, _, body = service.request("GET", "/health/")
    assert (status, body) == (404, b"404 page not found\n")


def test_help_and_bad_options(tmp_path):
    p = subprocess.run([BIN, "-h"], cwd=tmp_path, capture_output=True, timeout=10)
    assert p.returncode == 0 and p.stdout == b""
    assert p.stderr.decode().startswith(f"Usage of {BIN}:\n  -config string\n")

    p = subprocess.run([BIN, "-nosuch"], cwd=tmp_path, capture_output=True, timeout=10)
    assert p.returncode == 2 and p.stdout == b""
    lines = p.stderr.decode().splitlines()
    assert lines[:2] == ["flag provided but not defined: -nosuch", f"Usage of {BIN}:"]
    assert not (tmp_path / "bugs").exists()


def test_version_names_the_release_and_the_commit(tmp_path):
    source = HERE.parent.parent
    release = re.search(r"project\(bugdrop VERSION (\S+)", (source / "CMakeLists.txt").read_text())[1]
    described = subprocess.run(["git", "-C", str(source), "describe", "--always", "--dirty", "--tags"],
                               capture_output=True, text=True)
    # A source tree without its history (an exported archive) builds as "unknown revision".
    describe = described.stdout.strip() if described.returncode == 0 else "unknown revision"
    for args in (["-version"], ["--version=true", "-listen", ":1"]):
        p = subprocess.run([BIN, *args], cwd=tmp_path, capture_output=True, text=True, timeout=10)
        assert (p.returncode, p.stderr) == (0, ""), args
        m = re.fullmatch(r"bugdrop (\S+) \((.+)\)\n", p.stdout)
        assert m, p.stdout
        # Editing the tree between build and test only adds or drops "-dirty".
        assert (m[1], m[2].removesuffix("-dirty")) == (release, describe.removesuffix("-dirty"))
    assert not (tmp_path / "bugs").exists()
