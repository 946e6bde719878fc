"""Debian's headless Chromium driven through its chromedriver with selenium, for tests
that look at pages the way people do. Nothing is downloaded: /usr/bin/chromium,
/usr/bin/chromedriver and selenium are Debian packages.

    with chromium(downloads=tmp_path) as browser:
        browser.get(url)
        browser.save_screenshot(str(artifact("listing.png")))

chromedriver binds port 0 and names the port it got, so no port is picked before it
is bound; Chromium gets a fresh profile and stays off the network (no updates, no
sync, no QUIC); the sandbox is left out only when running as root, where Chromium
refuses to start with it."""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.remote.file_detector import UselessFileDetector

from conftest import BIN

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1024,768"]


def artifact(name):
    """A path for a screenshot kept after the run: build/e2e-artifacts/NAME."""
    d = Path(BIN).resolve().parent / "e2e-artifacts"
    d.mkdir(exist_ok=True)
    return d / name


def start_chromedriver(log):
    """(process, port) of a chromedriver on port 0, or None when the port it took was
    taken for its second address (it binds IPv4 and IPv6) before it got there."""
    with open(log, "wb") as out:
        # The driver writes to its own open file; reading through another leaves its
        # offset alone.
        proc = subprocess.Popen([CHROMEDRIVER, "--port=0"], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    deadline = time.time() + 20
    while not (m := re.search(rb"started successfully on port (\d+)", log.read_bytes())):
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            proc.wait()
            text = log.read_text(errors="replace")
            if "Address already in use" in text:
                return None
            raise AssertionError(f"chromedriver did not start:\n{text}")
        time.sleep(0.02)
    return proc, int(m[1])


@contextlib.contextmanager
def chromedriver():
    """The URL of a chromedriver started for this test alone."""
    with tempfile.TemporaryDirectory(prefix="bugdrop-chromedriver-") as d:
        for attempt in range(5):
            started = start_chromedriver(Path(d) / f"chromedriver{attempt}.log")
            if started:
                break
        else:
            raise AssertionError("chromedriver found its port taken five times")
        proc, port = started
        try:
            yield f"http://127.0.0.1:{port}"
        finally:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def chromium(downloads=None):
    """A selenium driver of a headless Chromium; files it downloads go to downloads."""
    profile = tempfile.mkdtemp(prefix="bugdrop-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in FLAGS + [f"--user-data-dir={profile}"] + (["--no-sandbox"] if os.geteuid() == 0 else []):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if downloads is not None:
        options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                  "download.prompt_for_download": False})
    try:
        with chromedriver() as url:
            driver = webdriver.Remote(command_executor=url, options=options)
            # chromedriver runs here: file inputs take local paths as they are.
            driver.file_detector = UselessFileDetector()
            try:
                yield driver
            finally:
                driver.quit()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(condition, timeout=20, what="condition"):
    """condition()'s first true value, polled until timeout."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.time() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)
