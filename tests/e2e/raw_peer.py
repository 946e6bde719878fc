"""A loopback TCP peer that plays a misbehaving server byte by byte: each accepted
connection is handed to a function of the test's choosing, on its own thread.

    with RawPeer(flood(b"HTTP/1.1 200 OK\\r\\n", b"X: " + b"a" * 1000 + b"\\r\\n")) as peer:
        ... peer.url ... peer.address ... peer.received ...

The listening socket is bound to port 0 before the service is configured with it, and
stays bound until the peer is closed.
"""

import socket
import threading


def read_head(conn):
    """Reads up to the end of a request head (or what comes before the peer closes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def flood(opening, block, read_request=True):
    """A connection that sends opening, then block again and again until the client
    stops reading or goes away."""

    def serve(conn, peer):
        if read_request:
            peer.record(read_head(conn))
        conn.sendall(opening)
        blocks = block * max(1, 65536 // len(block))
        while True:
            conn.sendall(blocks)

    return serve


class RawPeer:
    def __init__(self, serve, host="127.0.0.1"):
        """serve(conn, peer): runs per connection; the connection is closed after it
        returns or raises."""
        self.received = []  # what record() was given, in order
        self._serve = serve
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.address = f"{host}:{self.port}"
        self.url = f"http://{self.address}"
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def record(self, data):
        with self._lock:
            self.received.append(data)

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self._serve(conn, self)
        except OSError:
            pass  # the client went away, as it should
        finally:
            conn.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
