"""A real PostgreSQL server from Debian's postgresql package, in a temporary directory
on a free loopback port, run by an unprivileged user (nobody when the tests run as
root). No system cluster is touched."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

BIN = Path("/usr/lib/postgresql/15/bin")
USER = "bugdrop"
PASSWORD = "s3cret-pw"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    def __init__(self, durable=False):
        # Tests need no durability; benchmarks measure what a user runs (durable=True).
        self.durable = durable
        # Not below pytest's own temporary directory: its mode keeps other users out.
        self.dir = Path(tempfile.mkdtemp(prefix="bugdrop-pg-"))
        os.chmod(self.dir, 0o755)
        self.data = self.dir / "data"
        self.run = self.dir / "run"
        for d in (self.data, self.run):
            d.mkdir()
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for d in (self.data, self.run):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        pwfile = self.dir / "pw"
        pwfile.write_text(PASSWORD + "\n")
        os.chmod(pwfile, 0o644)
        subprocess.run(self.as_user + [str(BIN / "initdb"), "-D", str(self.data), "-U", USER,
                                       f"--pwfile={pwfile}", "--auth-local=trust",
                                       "--auth-host=scram-sha-256", "-E", "UTF8",
                                       "--locale=C.UTF-8", "--no-sync"],
                       check=True, capture_output=True)
        self.port = None
        self.databases = 0
        self._start()

    def _start(self):
        # A free port is only free until someone binds it: on "address in use" the
        # server does not start, and another port is tried.
        for _ in range(10):
            port = _free_port()
            opts = f"-p {port} -k {self.run} -c listen_addresses=127.0.0.1"
            if not self.durable:
                opts += " -c fsync=off -c full_page_writes=off -c synchronous_commit=off"
            r = subprocess.run(self.as_user + [str(BIN / "pg_ctl"), "-D", str(self.data), "-l",
                                               str(self.run / "server.log"), "-w", "-t", "30",
                                               "-o", opts, "start"], capture_output=True)
            if r.returncode == 0:
                self.port = port
                return
            log = (self.run / "server.log").read_text(errors="replace")
            if "already in use" not in log:
                raise AssertionError(f"PostgreSQL did not start:\n{r.stdout}{r.stderr}\n{log}")
        raise AssertionError("PostgreSQL found no free port")

    def url(self, database):
        return f"postgresql://{USER}:{PASSWORD}@127.0.0.1:{self.port}/{database}"

    def new_database(self):
        """Creates an empty database and returns its URL."""
        self.databases += 1
        name = f"index{self.databases}"
        subprocess.run(self.as_user + ["psql", "-h", str(self.run), "-p", str(self.port), "-U", USER,
                                       "-d", "postgres", "-q", "-c", f"CREATE DATABASE {name}"],
                       check=True, capture_output=True)
        return self.url(name)

    def psql(self, database_url, script):
        """Runs an SQL script in the database of database_url; returns its unaligned output."""
        name = database_url.rsplit("/", 1)[1]
        r = subprocess.run(self.as_user + ["psql", "-h", str(self.run), "-p", str(self.port),
                                           "-U", USER, "-d", name, "-q", "-At", "-v",
                                           "ON_ERROR_STOP=1"],
                           input=script.encode(), capture_output=True)
        if r.returncode != 0:
            raise AssertionError("psql failed: " + r.stderr.decode(errors="replace"))
        return r.stdout.decode()

    def stop(self):
        subprocess.run(self.as_user + [str(BIN / "pg_ctl"), "-D", str(self.data), "-m", "immediate",
                                       "-w", "stop"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
