"""A recording HTTP peer on loopback, standing in for GitHub, GitLab, Slack or a webhook.

    with HttpPeer() as peer:
        peer.respond(201, {"html_url": "https://example/1"})   # JSON or bytes
        ... peer.url ... peer.requests[0].body ...
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # email.message.Message: case-insensitive .get()
        self.body = body

    def json(self):
        return json.loads(self.body)


class HttpPeer:
    def __init__(self, ssl_context=None):
        """ssl_context: a server-side ssl.SSLContext to serve https instead of http."""
        self.requests = []
        self._replies = []          # queue of (status, headers, body, delay)
        self._default = (200, {}, b"{}", 0.0)
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with peer._cond:
                    peer.requests.append(Recorded(self.command, self.path, self.headers, body))
                    reply = peer._replies.pop(0) if peer._replies else peer._default
                    peer._cond.notify_all()
                status, headers, data, delay = reply
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        if ssl_context is not None:
            # The handshake runs in the handler thread, so a client that fails it
            # does not stall the accept loop.
            self.server.socket = ssl_context.wrap_socket(
                self.server.socket, server_side=True, do_handshake_on_connect=False)
            self.url = f"https://127.0.0.1:{self.port}"
        # A short poll interval: shutdown() waits for the loop's next poll (0.5 s by default).
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    @staticmethod
    def _encode(body):
        if isinstance(body, (dict, list)):
            return json.dumps(body).encode()
        if isinstance(body, str):
            return body.encode()
        return body

    def respond(self, status=200, body=b"{}", headers=None, delay=0.0):
        """Queues one reply; once the queue is empty the default reply is used."""
        with self._lock:
            self._replies.append((status, headers or {}, self._encode(body), delay))

    def default(self, status=200, body=b"{}", headers=None, delay=0.0):
        with self._lock:
            self._default = (status, headers or {}, self._encode(body), delay)

    def wait_requests(self, n, timeout=10):
        deadline = time.time() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"peer got {len(self.requests)} requests, wanted {n}")
                self._cond.wait(left)
            return list(self.requests)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
