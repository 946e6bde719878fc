"""The report pages in a real browser: Debian's headless Chromium driven through
chromedriver. Submits three reports, searches, filters, opens one, and follows its
tarball link; screenshots of the list and the report page are left in the test's
temporary directory."""

import os
import shutil
import struct
import tarfile
import time
import zlib

import pytest

from search_util import submit, wait_indexed

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By

CHROMEDRIVER = "/usr/bin/chromedriver"
INDEX = "report_index: bugdrop-index.sqlite\n"


def png(width, height):
    """A real PNG of one colour, so the browser can decode it."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + b"\x20\x60\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@pytest.fixture
def browser(tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,900",
                 f"--user-data-dir={tmp_path / 'profile'}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    service = ChromeService(executable_path=CHROMEDRIVER,
                            log_path=str(tmp_path / "chromedriver.log"))
    driver = webdriver.Chrome(options=options, service=service)
    driver.downloads = downloads
    driver.artifacts = tmp_path
    try:
        yield driver
    finally:
        driver.quit()


def wait_for(condition, timeout=10):
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value or time.time() > deadline:
            assert value, "condition not met in time"
            return value
        time.sleep(0.05)


def test_search_filter_open_and_download(start, browser):
    svc = start(INDEX)
    base = f"http://127.0.0.1:{svc.port}"
    assert submit(svc, fields=[("text", "Crash on save in the editor"), ("app", "editor"),
                               ("version", "1.4.2"), ("label", "crash"), ("label", "ui")],
                  files=[("log", "console.log", b"starting\nsaving document\nsegfault at 0x0\n"),
                         ("file", "screen.png", png(64, 48))])[0] == 200
    assert submit(svc, {"text": "Slow start", "app": "editor", "version": "1.5.0",
                        "labels": ["perf"]})[0] == 200
    assert submit(svc, {"text": "Crash when printing", "app": "viewer", "version": "2.0",
                        "labels": ["crash"]})[0] == 200
    wait_indexed(svc, 3)

    def rows():
        return [r.find_element(By.CSS_SELECTOR, "td.text").text
                for r in browser.find_elements(By.CSS_SELECTOR, "table.reports tbody tr")]

    browser.get(base + "/reports/")
    assert sorted(rows()) == ["Crash on save in the editor", "Crash when printing", "Slow start"]

    box = browser.find_element(By.NAME, "q")
    box.send_keys("crash")
    box.submit()
    wait_for(lambda: sorted(rows()) == ["Crash on save in the editor", "Crash when printing"])
    assert "q=crash" in browser.current_url  # the search lives in the URL

    # Facet links narrow the search: app, then label.
    browser.find_element(By.LINK_TEXT, "editor").click()
    wait_for(lambda: rows() == ["Crash on save in the editor"])
    browser.find_element(By.CSS_SELECTOR, "aside a[href*='label=ui']").click()
    wait_for(lambda: "label=ui" in browser.current_url)
    assert rows() == ["Crash on save in the editor"]
    browser.save_screenshot(str(browser.artifacts / "report-list.png"))

    browser.find_element(By.LINK_TEXT, "Crash on save in the editor").click()
    excerpt = wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, "pre.log-excerpt"))
    assert excerpt[0].text == "starting\nsaving document\nsegfault at 0x0"
    thumb = browser.find_element(By.CSS_SELECTOR, ".thumbs img")
    wait_for(lambda: browser.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth", thumb) == 64)
    browser.save_screenshot(str(browser.artifacts / "report-page.png"))

    # At a phone's width the page still fits: no horizontal scrolling.
    browser.set_window_size(390, 844)
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth + 1")
    browser.set_window_size(1280, 900)

    browser.find_element(By.LINK_TEXT, "download .tar.gz").click()
    tarball = wait_for(lambda: [p for p in browser.downloads.iterdir()
                                if p.name.endswith(".tar.gz")])[0]
    with tarfile.open(tarball) as t:
        names = {os.path.basename(n) for n in t.getnames()}
    assert {"details.log.gz", "console.log.gz", "screen.png"} <= names
    print("screenshots:", browser.artifacts / "report-list.png", browser.artifacts / "report-page.png")
