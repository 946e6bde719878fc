"""The client examples of the README, taken from it as written and run against a
service: the web page and the plain form in headless Chromium (served from another
origin), the JSON submission with Node.js, Python with requests and the curl line.
Only the address http://localhost:9110 is replaced by the service's."""

import gzip
import http.server
import json
import re
import struct
import subprocess
import threading

import pytest

from browser import chromium, wait_for
from conftest import HERE

README = HERE.parent.parent / "README.md"
EXAMPLES = dict(re.findall(r"<!-- example: (\S+) -->\n```\w*\n(.*?)\n```\n", README.read_text(), re.S))
SCREENSHOT = (b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + struct.pack(">II", 2, 1) + b"\x08\x02\0\0\0\x7f\x8d\xcb\x96"
              b"\0\0\0\x0eIDATx\x9cc\xf8\xcf\xc0\xc0\xf0\x1f\0\x06\xfc\x02\xfe\xc8\xf1\x12\x13"
              b"\0\0\0\0IEND\xaeB`\x82")


def example(name, svc):
    return EXAMPLES[name].replace("http://localhost:9110", f"http://127.0.0.1:{svc.port}")


def stored(svc):
    """The one stored report: (summary text, {file name: content, logs decompressed})."""
    [report] = svc.bugs.glob("*/*")
    files = {}
    for f in report.iterdir():
        data = f.read_bytes()
        files[f.name] = gzip.decompress(data) if f.name.endswith(".gz") else data
    return files.pop("details.log.gz").decode(), files


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_every_example_is_here():
    assert sorted(EXAMPLES) == ["form.html", "page.html", "submit.mjs", "submit.py", "submit.sh"]


@pytest.fixture
def page_server(tmp_path):
    """An HTTP server for the example pages on another origin than the service's."""
    pages = tmp_path / "pages"
    pages.mkdir()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(pages), **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield pages, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_web_page_sends_logs_and_canvas_screenshot(service, page_server):
    pages, origin = page_server
    (pages / "page.html").write_text(example("page.html", service))
    with chromium() as browser:
        browser.get(f"{origin}/page.html")
        browser.find_element("id", "send").click()
        answer = wait_for(lambda: browser.find_element("id", "answer").text, what="the answer")
        user_agent = browser.execute_script("return navigator.userAgent")
    assert answer == "Thank you, report sent."
    summary, files = stored(service)
    assert summary == ("The chart stopped updating\n\nNumber of logs: 1\nApplication: my-web-app\nLabels: web\n"
                       f"User-Agent: {user_agent}\nVersion: 1.4.2\n")
    assert sorted(files) == ["console.log.gz", "screenshot.png"]
    assert files["console.log.gz"] == b"12:00:01 chart loaded\n12:00:31 update timed out\n"
    assert png_size(files["screenshot.png"]) == (320, 200)


def test_plain_form_posts_multipart(service, page_server, tmp_path):
    pages, origin = page_server
    (pages / "form.html").write_text(example("form.html", service))
    log = tmp_path / "console.log"
    log.write_text("line one\r\nline two\n")
    with chromium() as browser:
        browser.get(f"{origin}/form.html")
        browser.find_element("name", "log").send_keys(str(log))
        browser.find_element("tag name", "button").click()
        wait_for(lambda: browser.current_url.endswith("/api/submit"), what="the answer page")
        assert browser.find_element("tag name", "body").text == "{}"
    summary, files = stored(service)
    assert summary.startswith("Saving hangs\n\nNumber of logs: 1\nApplication: my-web-app\n")
    assert files == {"console.log.gz": b"line one\r\nline two\n"}


@pytest.mark.parametrize("name, command, printed, text, files", [
    ("submit.mjs", ["node"], "200 {}\n", "Sync failed after login",
     {"sync.log.gz": b"10:00:00 login ok\n10:00:05 sync: 503\n"}),
    ("submit.py", ["/usr/bin/python3"], "sent\n", "Export crashed",
     {"console.log.gz": b"first line\n", "screenshot.png": SCREENSHOT}),
    ("submit.sh", ["sh"], "{}\n", "Crashed on start", {"console.log.gz": b"first line\n"}),
])
def test_program_examples_send_their_report(service, tmp_path, name, command, printed, text, files):
    work = tmp_path / "client"
    work.mkdir()
    (work / "console.log").write_bytes(b"first line\n")
    (work / "screenshot.png").write_bytes(SCREENSHOT)
    (work / name).write_text(example(name, service))
    p = subprocess.run(command + [name], cwd=work, capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (0, printed), p.stderr
    summary, got = stored(service)
    assert summary.split("\n", 1)[0] == text
    assert got == files
