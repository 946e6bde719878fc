"""A gzip bomb among the compressed logs: what all compressed logs of one submission
decompress to is capped, the log that crosses the cap keeps its first bytes up to it
and is recorded as failed, and the rest of the request is handled as usual."""

import gzip
import zlib

from test_submit_multipart import BOUNDARY, field, form, summary, upload

CAP = 1 << 30


def bomb(total):
    """total zero bytes as concatenated gzip members of 64 MiB: about 1 KB of gzip per
    MiB, so this upload is only a couple of megabytes."""
    member = gzip.compress(bytes(64 << 20), compresslevel=9)
    assert total % (64 << 20) == 0
    return member * (total // (64 << 20))


def holds_zeros(path, size):
    """True when the stored log, one gzip member, holds size zero bytes. Its trailer
    tells (CRC-32 and length), which spares the test inflating a gibibyte."""
    stored = path.read_bytes()
    zero, crc, left = bytes(1 << 20), 0, size
    while left:
        crc = zlib.crc32(zero[:min(left, len(zero))], crc)
        left -= min(left, len(zero))
    return stored[:2] == b"\x1f\x8b" and stored[-8:] == (crc.to_bytes(4, "little") +
                                                         (size % (1 << 32)).to_bytes(4, "little"))


def test_decompressed_logs_stop_at_the_cap_and_the_request_goes_on(service):
    first = b"a small log before the bomb\n"
    upload_body = form(
        upload("compressed-log", "first.log.gz", gzip.compress(first)),
        upload("compressed-log", "bomb.log.gz", bomb(3 << 29)),  # 1.5 GiB
        upload("compressed-log", "late.log.gz", gzip.compress(b"after the cap\n")),
        upload("log", "plain.log", "plain logs do not count"),
        field("app", "kivo"),
    )
    assert len(upload_body) < 4 << 20
    # Inflating and deflating a gibibyte takes seconds, more on a busy machine.
    status, _, answer = service.request(
        "POST", "/api/submit", body=upload_body, timeout=600,
        headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    [report] = service.bugs.glob("*/*")
    assert (status, answer) == (200, b"{}\n"), service.stderr()
    assert summary(report) == (
        "\n\nNumber of logs: 2\nApplication: kivo\nLabels: \n"
        "Log upload failures:\n"
        f"    Error saving bomb.log.gz: decompressed logs exceed {CAP} bytes\n"
        f"    Error saving late.log.gz: decompressed logs exceed {CAP} bytes\n"
    )
    assert gzip.decompress((report / "first.log.gz").read_bytes()) == first
    assert gzip.decompress((report / "plain.log.gz").read_bytes()) == b"plain logs do not count"
    assert holds_zeros(report / "bomb.log.gz", CAP - len(first))
    assert gzip.decompress((report / "late.log.gz").read_bytes()) == b""
    assert (f"Error saving compressed-log bomb.log.gz: decompressed logs exceed {CAP} bytes"
            in service.log_lines())
