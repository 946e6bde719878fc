"""Background webhook sends under max_background_sends: with a receiver that holds every
request, sends beyond the ceiling wait for a slot (one log line each) instead of
starting threads, and every send is delivered once the receiver lets go."""

import os
import threading
import time

from raw_peer import RawPeer, read_head

CEILING = 3
CLIENTS = 2
REPORTS = 5  # per client, one after another on its connection


def task_threads(pid):
    """The service's threads running detached tasks, by the name they carry; the
    connection workers, whose pool may grow while handlers wait, are not counted."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                count += f.read().strip() == "bugdrop-task"
        except FileNotFoundError:
            pass  # the thread ended while being listed
    return count


def wait_for(what, check, timeout=30):
    deadline = time.time() + timeout
    while not check():
        assert time.time() < deadline, what
        time.sleep(0.02)


def test_sends_beyond_the_ceiling_wait_and_all_arrive(start):
    let_go = threading.Event()

    def hold(conn, peer):
        peer.record(read_head(conn))
        let_go.wait(60)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    with RawPeer(hold) as receiver:
        svc = start(f"max_background_sends: {CEILING}\n"
                    f"generic_webhook_urls:\n  - {receiver.url}/hook\n")
        statuses = []

        def client():
            c = svc.conn(timeout=60)
            for _ in range(REPORTS):
                c.request("POST", "/api/submit", body=b'{"text": "t"}',
                          headers={"Content-Type": "application/json"})
                r = c.getresponse()
                r.read()
                statuses.append(r.status)
            c.close()

        clients = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in clients:
            t.start()
        waiting = lambda: sum("(max_background_sends)" in l for l in svc.log_lines())
        wait_for("the ceiling's sends held and both clients waiting",
                 lambda: len(receiver.received) == CEILING and waiting() == CLIENTS)
        assert task_threads(svc.proc.pid) == CEILING
        let_go.set()
        for t in clients:
            t.join()
        assert statuses == [200] * CLIENTS * REPORTS
        wait_for("every send answered", lambda: sum(
            l == "Got response 200 OK" for l in svc.log_lines()) == CLIENTS * REPORTS)
        assert len(receiver.received) == CLIENTS * REPORTS
    assert CLIENTS <= waiting() <= CLIENTS * REPORTS - CEILING
    assert (f"Waiting for one of {CEILING} background sends to end (max_background_sends) "
            f"before sending to URL {receiver.url}/hook") in svc.log_lines()
