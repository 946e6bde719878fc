"""Multipart reports through the running service: the field table, stored logs and
attachments with their names, the failure texts in the summary, refused bodies."""

import gzip
import shutil
import subprocess
import zlib

import pytest

BOUNDARY = "----bugdrop-e2e-7MA4YWxkTrZu0gW"


def part(disposition, content, headers=()):
    if isinstance(content, str):
        content = content.encode()
    head = f"Content-Disposition: {disposition}\r\n" + "".join(h + "\r\n" for h in headers)
    return f"--{BOUNDARY}\r\n{head}\r\n".encode() + content + b"\r\n"


def field(name, value, headers=()):
    return part(f'form-data; name="{name}"', value, headers)


def upload(name, filename, content, headers=()):
    return part(f'form-data; name="{name}"; filename="{filename}"', content, headers)


def form(*parts):
    return b"".join(parts) + f"--{BOUNDARY}--\r\n".encode()


def report_dirs(svc):
    return set(svc.bugs.glob("*/*")) if svc.bugs.exists() else set()


def submit(svc, body, content_type=f"multipart/form-data; boundary={BOUNDARY}"):
    """POSTs body; returns (status, answer, the report directory it created or None)."""
    before = report_dirs(svc)
    status, _, answer = svc.request("POST", "/api/submit", body=body,
                                    headers={"Content-Type": content_type})
    created = report_dirs(svc) - before
    assert len(created) <= 1
    return status, answer, created.pop() if created else None


def summary(report_dir):
    return gzip.decompress((report_dir / "details.log.gz").read_bytes()).decode()


def stored_files(report_dir):
    return sorted(p.name for p in report_dir.iterdir())


def test_fields_fill_the_record(service):
    status, answer, report = submit(service, form(
        field("text", "first"),
        field("text", "  the app crashed\n"),
        field("app", "kivo"),
        field("version", "1.2"),
        field("Version", "client's own"),
        field("user_agent", "Mozilla/5.0"),
        field("label", "a"),
        part('Form-Data; NAME="label"', "b"),
        field("Text", "capitalised"),
        field("", "empty name"),
        part('attachment; name="text"', "not a form field"),
        field("note", "caf=C3=A9 soft=\r\nbreak", ["Content-Transfer-Encoding: QUOTED-PRINTABLE"]),
    ))
    assert (status, answer) == (200, b"{}\n")
    assert summary(report) == (
        "  the app crashed\n\n\n"
        "Number of logs: 0\n"
        "Application: kivo\n"
        "Labels: a, b\n"
        ": not a form field\n"
        "Text: capitalised\n"
        "User-Agent: Mozilla/5.0\n"
        "Version: client's own\n"
        "note: café softbreak\n"
    )
    assert stored_files(report) == ["details.log.gz"]


def test_only_the_closing_boundary_is_an_empty_report(service):
    status, answer, report = submit(service, f"--{BOUNDARY}--\r\n".encode())
    assert (status, answer) == (200, b"{}\n")
    assert summary(report) == "\n\nNumber of logs: 0\nApplication: \nLabels: \n"


def test_logs_are_stored_compressed_under_their_names(service):
    big = b"".join(b"2024/03/05 14:23:%02d [net] GET /api/items/%d 200\n" % (i % 60, i)
                   for i in range(120_000))  # about 5 MB, well past any buffer
    boundary_like = f"\r\n--{BOUNDARY}X still content\r\n--{BOUNDARY[:-3]}\r\n".encode()
    bad_crc = bytearray(gzip.compress(b"checksum will not match\n"))
    bad_crc[-8] ^= 1
    status, _, report = submit(service, form(
        upload("log", "../console.log", big),
        field("log", b"unnamed" + boundary_like),
        upload("compressed-log", "old.log.gz", gzip.compress(b"one\n") + gzip.compress(b"two\n")),
        upload("log", "details.log", "must not replace the summary"),
        upload("compressed-log", "plain.log.gz", "plain text, not gzip"),
        upload("compressed-log", "empty.log.gz", ""),
        upload("compressed-log", "broken.log.gz", bytes(bad_crc)),
        upload("compressed-log", "short.log.gz", b"\x1f\x8b\x08"),
        # Numbered by the logs stored so far; the failures above do not count.
        field("log", "after the failures"),
        upload("log", "x.log.gz", "already named .gz"),
    ))
    assert status == 200
    assert summary(report) == (
        "\n\nNumber of logs: 6\nApplication: \nLabels: \n"
        "Log upload failures:\n"
        "    Error unzipping plain.log.gz: gzip: invalid header\n"
        "    Error unzipping empty.log.gz: EOF\n"
        "    Error saving broken.log.gz: gzip: invalid checksum\n"
        "    Error unzipping short.log.gz: unexpected EOF\n"
    )
    assert stored_files(report) == ["broken.log.gz", "console.log.gz", "details.log.gz",
                                    "logs-0001.log.gz", "logs-0003.log.gz", "logs-0004.log.gz",
                                    "old.log.gz", "x.log.gz"]
    read = lambda name: gzip.decompress((report / name).read_bytes())
    assert read("console.log.gz") == big
    assert read("logs-0001.log.gz") == b"unnamed" + boundary_like
    assert read("old.log.gz") == b"one\ntwo\n"
    assert read("logs-0003.log.gz") == b"must not replace the summary"
    assert read("logs-0004.log.gz") == b"after the failures"
    # A "log" is always compressed again, whatever its name says.
    assert read("x.log.gz") == b"already named .gz"
    # Each stored log is one fresh gzip member.
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    d.decompress((report / "old.log.gz").read_bytes())
    assert d.eof and d.unused_data == b""
    log = service.stderr()
    assert "Error unzipping plain.log.gz: gzip: invalid header" in log
    assert "Error saving compressed-log broken.log.gz: gzip: invalid checksum" in log


def test_attachments_are_stored_as_uploaded(service):
    # Binary bytes, with boundary-like lines that do not end the part.
    png = bytes(range(256)) + f"x--{BOUNDARY}\r\n\r\n--{BOUNDARY}-x\r\n\r\n".encode()
    status, _, report = submit(service, form(
        upload("file", "shots/screen_1.png", png),
        upload("file", "screen.PNG", "refused"),
        field("file", "no file name"),
        upload("file", "notes.txt", "na=C3=AFve =3D equal\r\nsoft=\r\nbreak",
               ["Content-Transfer-Encoding: quoted-printable"]),
        upload("file", "a.b.png", "refused too"),
    ))
    assert status == 200
    assert summary(report).endswith(
        "Attachment upload failures:\n"
        "    Error saving screen.PNG: Invalid upload filename\n"
        "    Error saving : Invalid upload filename\n"
        "    Error saving a.b.png: Invalid upload filename\n"
    )
    assert stored_files(report) == ["details.log.gz", "notes.txt", "screen_1.png"]
    assert (report / "screen_1.png").read_bytes() == png
    assert (report / "notes.txt").read_bytes() == "naïve = equal\r\nsoftbreak".encode()
    assert "Error saving file screen.PNG: Invalid upload filename" in service.stderr()


def test_non_ascii_file_names_use_the_extended_form(service):
    status, _, report = submit(service, form(
        part("form-data; name=\"log\"; filename=\"fallback.log\"; filename*=UTF-8''r%C3%A9sum%C3%A9.log",
             "accented name"),
        part("form-data; name=\"log\"; filename*=UTF-8''crash.log", "plain name"),
    ))
    assert status == 200
    # "résumé.log" fails the log-name pattern, so it gets a generated name.
    assert stored_files(report) == ["crash.log.gz", "details.log.gz", "logs-0000.log.gz"]


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
@pytest.mark.parametrize("expect", ["Expect: 100-continue", "Expect:"], ids=["expect", "no-expect"])
def test_curl_form_upload(service, tmp_path, expect):
    # curl's own framing: its boundary, a Content-Type on every file part, and the
    # file name from ";filename=" taken as given.
    log = b"".join(b"line %d\n" % i for i in range(50_000))
    (tmp_path / "app.log").write_bytes(log)
    (tmp_path / "old.log.gz").write_bytes(gzip.compress(b"earlier run\n"))
    (tmp_path / "shot.png").write_bytes(bytes(range(256)) * 64)
    before = report_dirs(service)
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-H", expect,
         "-F", "text=it broke", "-F", "app=kivo", "-F", "label=crash",
         "-F", f"log=@{tmp_path / 'app.log'}",
         "-F", f"compressed-log=@{tmp_path / 'old.log.gz'}",
         "-F", f"file=@{tmp_path / 'shot.png'};filename=../screens/shot.png",
         "-F", f"file=@{tmp_path / 'shot.png'};filename=shot.jpeg",
         f"http://127.0.0.1:{service.port}/api/submit"],
        capture_output=True, check=True)
    assert out.stdout == b"{}\n"
    [report] = report_dirs(service) - before
    assert stored_files(report) == ["app.log.gz", "details.log.gz", "old.log.gz", "shot.png"]
    assert gzip.decompress((report / "app.log.gz").read_bytes()) == log
    assert gzip.decompress((report / "old.log.gz").read_bytes()) == b"earlier run\n"
    assert (report / "shot.png").read_bytes() == bytes(range(256)) * 64
    assert summary(report) == (
        "it broke\n\nNumber of logs: 2\nApplication: kivo\nLabels: crash\n"
        "Attachment upload failures:\n"
        "    Error saving shot.jpeg: Invalid upload filename\n")
    assert f"Saving uploaded file shot.png to bugs/{report.parent.name}/{report.name}/shot.png" \
        in service.log_lines()


GOOD = form(field("text", "user text"), upload("log", "a.log", "log text"))


@pytest.mark.parametrize("content_type,body", [
    pytest.param("multipart/form-data", GOOD, id="no boundary parameter"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}", b"", id="empty body"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}", b"text=hello", id="no boundary line"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}", GOOD[:GOOD.index(b"user text") + 4],
                 id="cut in a text field"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}", GOOD[:GOOD.index(b"log text") + 3],
                 id="cut in a log"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}", GOOD[:-4], id="cut in the closing boundary"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}",
                 GOOD.replace(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"log\"".encode(),
                              f"--{BOUNDARY} junk\r\n".encode()), id="broken boundary line"),
    pytest.param(f"multipart/form-data; boundary={BOUNDARY}",
                 form(part('form-data; name="text"', "x", ["Not A Header"])), id="broken part header"),
])
def test_refused_bodies(service, content_type, body):
    before = report_dirs(service)
    status, _, answer = service.request("POST", "/api/submit", body=body,
                                        headers={"Content-Type": content_type})
    assert (status, answer) == (400, b"Bad multipart data\n")
    assert report_dirs(service) == before  # the report directory is removed again
    service.wait_log("Error parsing multipart data:")
    if "boundary=" not in content_type:
        assert "Error parsing multipart data: no multipart boundary param in Content-Type" in \
            service.log_lines()
