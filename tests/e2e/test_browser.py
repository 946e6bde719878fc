"""The listing as a maintainer sees it in Chromium: from the listing's address through
the days and the report to its summary, an attached image and the whole report as a
download, open and behind basic authentication with the credentials in the URL.
Screenshots of the pages go to build/e2e-artifacts/."""

import gzip
import struct
import tarfile
import zlib

import pytest

from browser import artifact, chromium, wait_for
from forms import multipart


def png(width, height, rgb):
    """A solid-colour PNG image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


IMAGE = png(40, 30, (200, 30, 30))
LOG = "12:00:01 saving...\n12:00:31 timeout\n"


def archive_files(path):
    """{file name: content} of a complete .tar.gz at path, None while it is not."""
    try:
        with tarfile.open(path) as tar:
            return {m.name.rsplit("/", 1)[-1]: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    except (OSError, EOFError, tarfile.TarError):
        return None


def links(browser):
    return [a.text for a in browser.find_elements("css selector", "a")]


@pytest.mark.parametrize("credentials", ["", "maintainer:change-me@"])
def test_maintainer_walks_from_the_listing_to_a_report_and_downloads_it(start, tmp_path, credentials):
    config = "listings_auth_user: maintainer\nlistings_auth_pass: change-me\n" if credentials else ""
    svc = start(config)
    body, headers = multipart([("text", "The app froze after tapping Save"), ("app", "my-app")],
                              [("log", "console.log", LOG.encode()), ("file", "screen.png", IMAGE)])
    status, _, answer = svc.request("POST", "/api/submit", body, headers)
    assert status == 200, answer
    [report] = svc.bugs.glob("*/*")
    day, rid = report.parent.name, report.name
    shot = "auth" if credentials else "open"
    base = f"http://{credentials}127.0.0.1:{svc.port}"
    downloads = tmp_path / "downloads"
    downloads.mkdir()

    with chromium(downloads=downloads) as browser:
        if credentials:
            # Without them the listing stays closed.
            browser.get(f"http://127.0.0.1:{svc.port}/api/listing/")
            status = browser.execute_script("return performance.getEntriesByType('navigation')[0].responseStatus")
            assert (status, links(browser)) == (401, [])

        browser.get(base + "/api/listing")
        assert browser.current_url == f"{base}/api/listing/"
        assert links(browser) == [day + "/"]
        browser.save_screenshot(str(artifact(f"listing-{shot}.png")))

        browser.find_element("link text", day + "/").click()
        assert links(browser) == [rid + "/"]
        browser.find_element("link text", rid + "/").click()
        assert browser.current_url == f"{base}/api/listing/{day}/{rid}/"
        assert links(browser) == ["console.log.gz", "details.log.gz", "screen.png"]
        browser.save_screenshot(str(artifact(f"report-{shot}.png")))

        # Stored compressed, shown as text.
        browser.find_element("link text", "details.log.gz").click()
        text = browser.find_element("tag name", "body").text
        assert text.startswith("The app froze after tapping Save\n\nNumber of logs: 1\nApplication: my-app")
        browser.back()
        browser.find_element("link text", "console.log.gz").click()
        assert browser.find_element("tag name", "body").text == LOG.rstrip("\n")
        browser.back()

        browser.find_element("link text", "screen.png").click()
        size = wait_for(lambda: browser.execute_script(
            "const i = document.images[0]; return i && i.complete && [i.naturalWidth, i.naturalHeight];"),
            what="the image")
        assert size == [40, 30]
        browser.save_screenshot(str(artifact(f"image-{shot}.png")))
        # The policy that lets served content load nothing holds in the browser: it
        # refuses even the image page's own centring style.
        refused = [e["message"] for e in browser.get_log("browser") if "Content Security Policy" in e["message"]]
        assert any("default-src 'none'" in m for m in refused), refused

        browser.get(f"{base}/api/listing/{day}/{rid}/?format=tar.gz")
        # Chromium reserves the final name and renames its temporary file over it at the
        # end; an unfinished download is removed when the browser quits, so the archive
        # is read while it runs.
        stored = wait_for(lambda: archive_files(downloads / f"{day}_{rid}.tar.gz"), what="the download")

    assert stored.keys() == {"console.log.gz", "details.log.gz", "screen.png"}
    assert stored["screen.png"] == IMAGE
    assert gzip.decompress(stored["console.log.gz"]).decode() == LOG
