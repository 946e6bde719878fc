#!/usr/bin/env python3
"""Writes a deterministic, realistic application log of a given size: timestamped
lines at several levels from a set of modules, Java/Python-style stack traces and JSON
lines, with ids and durations that vary the way real logs do. The same arguments
always give the same bytes, so benchmarks compare on identical content.

usage: multipart_corpus.py OUT_FILE SIZE_BYTES [SEED]
"""

import json
import random
import sys

MODULES = ["net.http", "db.pool", "ui.render", "sync.worker", "auth.session", "cache.lru",
           "media.decoder", "push.gcm", "storage.blob", "app.lifecycle", "location.gps"]
LEVELS = ["DEBUG"] * 6 + ["INFO"] * 8 + ["WARN"] * 2 + ["ERROR"]
MESSAGES = [
    "GET /api/v2/items/{id}?page={n} -> {status} in {ms}ms",
    "POST /api/v2/sync batch={n} bytes={bytes} -> {status}",
    "connection pool size={n} idle={m} waiting=0",
    "rendered frame {id} in {ms}ms (dropped {m})",
    "session {hex} refreshed, expires in {n}s",
    "cache miss for key user:{id}:profile, loading",
    "decoded {n} frames of {w}x{h} at {ms}ms/frame",
    "retrying request {hex} after {ms}ms (attempt {m}/5)",
    "wrote {bytes} bytes to blob {hex}",
    "activity onResume took {ms}ms",
    "location fix accuracy={m}m provider=fused",
]
EXCEPTIONS = ["java.lang.IllegalStateException: cursor closed",
              "java.net.SocketTimeoutException: timeout after 30000ms",
              "java.lang.NullPointerException: Attempt to invoke virtual method on a null object",
              "android.database.sqlite.SQLiteDatabaseLockedException: database is locked"]
FRAMES = ["com.example.kivo.sync.SyncWorker.doWork(SyncWorker.java:{n})",
          "com.example.kivo.net.ApiClient.execute(ApiClient.kt:{n})",
          "okhttp3.internal.connection.RealCall.execute(RealCall.kt:{n})",
          "androidx.work.impl.WorkerWrapper.runWorker(WorkerWrapper.java:{n})",
          "java.util.concurrent.ThreadPoolExecutor.runWorker(ThreadPoolExecutor.java:{n})",
          "java.lang.Thread.run(Thread.java:{n})"]


def lines(rng):
    t = 1_709_648_581.0  # 2024-03-05 14:23:01 UTC
    while True:
        t += rng.expovariate(40.0)
        secs = int(t)
        stamp = "2024-03-%02d %02d:%02d:%02d.%03d" % (
            5 + secs // 86400 % 20, secs // 3600 % 24, secs // 60 % 60, secs % 60,
            int((t - secs) * 1000))
        thread = rng.randrange(1, 40)
        roll = rng.random()
        if roll < 0.08:
            event = {"ts": stamp, "event": rng.choice(["screen_view", "tap", "sync", "purchase"]),
                     "user": "u%06d" % rng.randrange(1_000_000),
                     "props": {"screen": rng.choice(MODULES), "ms": rng.randrange(2000),
                               "ok": rng.random() < 0.9}}
            yield json.dumps(event, separators=(",", ":")) + "\n"
            continue
        module = rng.choice(MODULES)
        level = rng.choice(LEVELS)
        msg = rng.choice(MESSAGES).format(
            id=rng.randrange(100_000), n=rng.randrange(1, 500), m=rng.randrange(10),
            ms=rng.randrange(1, 3000), status=rng.choice([200, 200, 200, 201, 304, 404, 500]),
            bytes=rng.randrange(100, 2_000_000), hex="%012x" % rng.getrandbits(48),
            w=rng.choice([640, 1280, 1920]), h=rng.choice([360, 720, 1080]))
        yield f"{stamp} {level:<5} [{thread:02d}] {module}: {msg}\n"
        if level == "ERROR":
            yield rng.choice(EXCEPTIONS) + "\n"
            for frame in rng.sample(FRAMES, rng.randrange(3, len(FRAMES) + 1)):
                yield "\tat " + frame.format(n=rng.randrange(20, 900)) + "\n"


def main():
    out, size = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 20240305)
    written = 0
    with open(out, "wb") as f:
        chunk = []
        for line in lines(rng):
            data = line.encode()
            if written + len(data) > size:
                break
            chunk.append(data)
            written += len(data)
            if len(chunk) >= 4096:
                f.write(b"".join(chunk))
                chunk.clear()
        f.write(b"".join(chunk))


if __name__ == "__main__":
    main()
