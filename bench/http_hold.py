#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to HOST:PORT, sends one GET /health on each and
reads its answer, prints "ready COUNT" and then holds every connection open until it
is killed. Used by http_health.sh to measure what idle connections cost a server."""

import resource
import signal
import socket
import sys


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    for i in range(count):
        s = socket.socket()
        # Spread the sources over several loopback addresses so ephemeral ports
        # never run short, however often the benchmark runs.
        s.bind((f"127.0.{1 + i // 20000}.{2 + i % 200}", 0))
        s.connect((host, port))
        s.sendall(request)
        answer = b""
        while not answer.endswith(b"ok"):
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit(f"connection {i} closed early: {answer!r}")
            answer += chunk
        held.append(s)
    print(f"ready {len(held)}", flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
