"""The whole report as one .tar.gz: /api/listing/<report>?format=tar.gz, read back with
Python's own gzip and tarfile."""

import grp
import gzip
import http.client
import io
import os
import pwd
import subprocess
import tarfile

import pytest

REPORT = "2024-03-05/142301-K7QZ2MBA"
ARCHIVE = "2024-03-05_142301-K7QZ2MBA"


def make_report(svc):
    d = svc.bugs / REPORT
    d.mkdir(parents=True)
    files = {
        "details.log.gz": (gzip.compress(b"it broke\n\nNumber of logs: 1\n", mtime=0), 0o644),
        "console.log.gz": (gzip.compress(os.urandom(70000), mtime=0), 0o666),
        "screen.png": (b"\x89PNG\r\n\x1a\n" + os.urandom(5000), 0o640),
        "notes.txt": (b"", 0o4755),  # empty, with the set-user-ID bit
    }
    for i, (name, (data, mode)) in enumerate(files.items()):
        (d / name).write_bytes(data)
        os.chmod(d / name, mode)
        # Fractions on both sides of half a second, to see rounding.
        ns = 1_700_000_000 * 10**9 + (i * 300_000_000)
        os.utime(d / name, ns=(ns, ns))
    (d / "sub").mkdir()
    (d / "sub" / "hidden.txt").write_bytes(b"not archived")
    return d, files


def download(svc, path):
    return svc.request("GET", "/api/listing/" + path)


def members(body):
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tf:
        return [(m, tf.extractfile(m).read()) for m in tf.getmembers()]


def test_report_archive_holds_each_file_as_stored(service):
    d, files = make_report(service)
    status, headers, body = download(service, REPORT + "?format=tar.gz")
    assert status == 200, "the listing URL without trailing slash downloads at once"
    assert headers["Content-Type"] == "application/gzip"
    assert headers["Content-Disposition"] == f"attachment; filename={ARCHIVE}.tar.gz"

    # RFC 1952 header: no flags (so no name), MTIME 0, OS 255; one member only.
    assert body[:4] == b"\x1f\x8b\x08\x00"
    assert body[4:8] == b"\0\0\0\0"
    assert body[9] == 255
    tar_bytes = gzip.decompress(body)
    assert tar_bytes[257:265] == b"ustar\x0000"
    assert tar_bytes[-1024:] == b"\0" * 1024

    got = members(body)
    order = [n for n in os.listdir(d) if n != "sub"]
    assert [m.name for m, _ in got] == [f"{ARCHIVE}/{n}" for n in order]
    for m, content in got:
        name = m.name.split("/", 1)[1]
        data, mode = files[name]
        st = os.stat(d / name)
        assert m.isreg() and m.type == tarfile.REGTYPE, name
        assert content == data, name
        assert m.size == len(data), name
        assert m.mode == mode, name
        assert m.mtime == round(st.st_mtime_ns / 1e9), name
        assert (m.uid, m.gid) == (st.st_uid, st.st_gid), name
        assert m.uname == pwd.getpwuid(st.st_uid).pw_name, name
        assert m.gname == grp.getgrgid(st.st_gid).gr_name, name
        assert m.pax_headers == {}, f"{name}: plain ustar, no PAX records"
    assert "Error streaming tarball" not in service.stderr()

    status, headers, again = download(service, REPORT + "/?format=tar.gz")
    assert status == 200
    assert headers["Content-Disposition"] == f"attachment; filename={ARCHIVE}.tar.gz"
    assert gzip.decompress(again) == tar_bytes


@pytest.mark.parametrize("path,name", [("?format=tar.gz", ""),
                                       ("2024-03-05?format=tar.gz", "2024-03-05"),
                                       ("2024-03-05/?format=tar.gz", "2024-03-05")])
def test_root_and_day_directory_give_an_empty_archive(service, path, name):
    make_report(service)
    status, headers, body = download(service, path)
    assert status == 200
    assert headers["Content-Disposition"] == f"attachment; filename={name}.tar.gz"
    assert gzip.decompress(body) == b"\0" * 1024
    assert members(body) == []


def test_file_names_that_need_pax_records(service):
    d = service.bugs / REPORT
    d.mkdir(parents=True)
    long_name = "x" * 120 + ".txt"
    (d / long_name).write_bytes(b"long")
    (d / "\u00e9t\u00e9.txt").write_bytes(b"summer")
    # Values that still fit their ustar fields: an owner above 2^18, a time after 2038.
    (d / "fits.txt").write_bytes(b"fits")
    os.utime(d / "fits.txt", (2**32, 2**32))
    owner = None
    if os.geteuid() == 0:
        owner = (300000, 0o7777777)
        os.chown(d / "fits.txt", *owner)
    got = {m.name: (m, c) for m, c in members(download(service, REPORT + "?format=tar.gz")[2])}
    m, content = got[f"{ARCHIVE}/{long_name}"]
    assert content == b"long" and m.pax_headers == {"path": m.name}
    m, content = got[f"{ARCHIVE}/\u00e9t\u00e9.txt"]
    assert content == b"summer" and m.pax_headers == {"path": m.name}
    m, content = got[f"{ARCHIVE}/fits.txt"]
    assert content == b"fits" and m.mtime == 2**32
    assert m.pax_headers == {}, "plain ustar while every value fits"
    if owner:
        assert (m.uid, m.gid) == owner


# A name that cannot be opened: one deleted after the directory was read looks the
# same as a dangling link; a write-only /proc file is unreadable even for root.
@pytest.mark.parametrize("target,error", [
    ("missing-file", "no such file or directory"),
    ("/proc/sys/vm/compact_memory", "permission denied"),
])
def test_unopenable_file_ends_the_archive_properly(service, target, error):
    d = service.bugs / REPORT
    d.mkdir(parents=True)
    for n in ("a.txt", "c.txt", "e.txt"):
        (d / n).write_bytes(n.encode() * 100)
    if not os.path.exists(target) and target.startswith("/"):
        pytest.skip(f"{target} not on this machine")
    os.symlink(d / target if not target.startswith("/") else target, d / "b.txt")
    order = os.listdir(d)
    before = order[:order.index("b.txt")]

    status, _, body = download(service, REPORT + "?format=tar.gz")
    assert status == 200
    got = members(body)  # reads to the end marker: the archive is whole
    assert [m.name for m, _ in got] == [f"{ARCHIVE}/{n}" for n in before]
    for m, content in got:
        assert content == m.name.split("/")[1].encode() * 100
    line = service.wait_log("Error streaming tarball") and [
        l for l in service.log_lines() if l.startswith("Error streaming tarball ")]
    assert line and f"b.txt: {error}" in line[0], service.stderr()


def test_file_that_shrinks_while_copied_is_not_padded(service):
    # sysfs files announce 4096 bytes and deliver a few: the same as a file cut short
    # while it is being archived.
    target = "/sys/kernel/mm/transparent_hugepage/enabled"
    if not os.path.exists(target):
        pytest.skip(f"{target} not on this machine")
    d = service.bugs / REPORT
    d.mkdir(parents=True)
    os.symlink(target, d / "b.txt")
    c = service.conn()
    c.request("GET", "/api/listing/" + REPORT + "?format=tar.gz")
    r = c.getresponse()
    assert r.status == 200
    # The transfer itself is cut off, so no client takes the archive for whole.
    with pytest.raises(http.client.IncompleteRead) as cut:
        r.read()
    c.close()
    body = cut.value.partial
    tar_bytes = gzip.decompress(body)  # the gzip member itself is whole
    assert len(tar_bytes) < 512 + 4096, "no zero padding stands in for the missing bytes"
    with pytest.raises(tarfile.ReadError):
        members(body)
    service.wait_log("Error streaming tarball tar: entry")
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null",
                           f"http://127.0.0.1:{service.port}/api/listing/{REPORT}?format=tar.gz"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 18, done.stderr


def test_control_bytes_in_the_path_do_not_split_the_header(service):
    # The archive name goes unquoted into the header; a CR LF in it must not start a
    # header line of its own.
    (service.bugs / "x\r\nSet-Cookie: a=b").mkdir(parents=True)
    status, headers, body = download(service, "x%0d%0aSet-Cookie:%20a=b?format=tar.gz")
    assert status == 200
    assert "Set-Cookie" not in headers
    assert headers["Content-Disposition"] == "attachment; filename=x__Set-Cookie: a=b.tar.gz"
    assert members(body) == []
