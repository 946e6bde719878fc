"""Shared fixtures: start the built bugdrop binary in a temporary working directory on
a free loopback port and talk to it over plain sockets or http.client."""

import http.client
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BIN = os.environ.get("BUGDROP_BIN", str(HERE.parent.parent / "build" / "bugdrop"))


def free_port():
    """A port that was free a moment ago: whoever binds it next must retry on
    "address already in use" (Service does)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ADDRESS_IN_USE = "bind: address already in use"


def listening_inodes(port):
    """Inodes of the loopback sockets listening on port, from /proc/net/tcp."""
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and int(local.split(":")[1], 16) == port:
            inodes.add(inode)
    return inodes


def owns_listener(pid, port):
    """Whether process pid holds the socket listening on port, so that a test never
    talks to whoever else took the port first."""
    inodes = listening_inodes(port)
    fd_dir = Path(f"/proc/{pid}/fd")
    try:
        links = [os.readlink(fd_dir / fd) for fd in os.listdir(fd_dir)]
    except OSError:
        return False
    return any(link.startswith("socket:[") and link[8:-1] in inodes for link in links)


class Service:
    """One running bugdrop process. stdout/stderr go to files in its working dir."""

    def __init__(self, workdir, config, args, listen, env=None):
        self.dir = Path(workdir)
        self.config_path = self.dir / "bugdrop.yaml"
        if config is not None:
            self.config_path.write_text(config)
        self.port = None
        if listen is None:
            self.port = free_port()
            listen = f"127.0.0.1:{self.port}"
        self.listen = listen
        argv = [BIN]
        if args is None:
            args = ["-config", str(self.config_path), "-listen", listen]
        argv += args
        self._out = open(self.dir / "stdout.txt", "wb")
        self._err = open(self.dir / "stderr.txt", "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"bugdrop exited with {self.proc.returncode}:\n{self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    pass
                if owns_listener(self.proc.pid, self.port):
                    return self
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("bugdrop did not start listening")

    def lost_port_race(self):
        """Whether the service stopped because its free port was taken before it bound it."""
        return self.proc.poll() is not None and ADDRESS_IN_USE in self.stderr()

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        self._out.flush()
        return (self.dir / "stdout.txt").read_text(errors="replace")

    def stderr(self):
        self._err.flush()
        return (self.dir / "stderr.txt").read_text(errors="replace")

    def log_lines(self):
        """The logger's lines without their date/time prefix."""
        lines = []
        for line in self.stderr().splitlines():
            # "2024/03/05 14:23:01 " is 20 characters.
            lines.append(line[20:] if len(line) >= 20 and line[4] == "/" else line)
        return lines

    def wait_log(self, needle, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.stderr():
                return True
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} not logged:\n{self.stderr()}")

    @property
    def bugs(self):
        return self.dir / "bugs"

    def conn(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a fresh connection; returns (status, headers dict-like, body)."""
        c = self.conn(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, r.headers, data
        finally:
            c.close()

    def raw(self, data, timeout=10, read_until_close=True):
        """Sends raw bytes and returns everything the server sends until it closes (or the
        timeout passes)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
                    if not read_until_close:
                        break
            except socket.timeout:
                pass
            return b"".join(chunks)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()


@pytest.fixture
def start(tmp_path):
    """start(config="", args=None, listen=None, wait=True, env=None) -> Service.

    With args=None the service gets -config and -listen on a free loopback port."""
    started = []

    def _start(config="", args=None, listen=None, wait=True, env=None):
        # A free port is only free until someone binds it: when another process takes it
        # first, the service exits saying so, and starts again on another.
        for attempt in range(10):
            workdir = tmp_path / f"svc{len(started)}"
            workdir.mkdir()
            svc = Service(workdir, config, args, listen, env)
            started.append(svc)
            if not wait or svc.port is None:
                return svc
            try:
                return svc.wait_ready()
            except AssertionError:
                if attempt == 9 or not svc.lost_port_race():
                    raise

    yield _start
    for svc in started:
        svc.stop()


@pytest.fixture
def closed_port():
    """A loopback port on which connections are refused for the whole test: the socket
    stays bound without listening, so no other listener can take the port meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def service(start):
    """A service on an empty configuration."""
    return start("")


@pytest.fixture(scope="session")
def postgres():
    """One PostgreSQL server for the whole run; each test takes new_database()."""
    from postgres_server import PostgresServer
    server = PostgresServer()
    yield server
    server.stop()
