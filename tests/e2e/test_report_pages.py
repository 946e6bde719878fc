"""The report web pages (/reports/): what they link, how they refuse, and an XSS
battery: every value a client controls comes back as text, never as markup."""

import json
from html.parser import HTMLParser

import pytest

from http_peer import HttpPeer
from search_util import submit, wait_indexed

INDEX = "report_index: bugdrop-index.sqlite\n"
POLICY = "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'"
HOSTILE = [
    "<script>alert(1)</script>",
    '"><img src=x onerror=alert(2)>',
    "' onmouseover='alert(3)",
    "javascript:alert(4)",
    "</pre></textarea><svg onload=alert(5)>",
    "&lt;b&gt; & &amp;",
]
ALLOWED_TAGS = {"html", "head", "meta", "title", "link", "script", "body", "header", "h1", "h2",
                "h3", "main", "form", "label", "input", "fieldset", "button", "div", "aside",
                "ul", "li", "a", "span", "table", "thead", "tbody", "tr", "th", "td", "p",
                "section", "dl", "dt", "dd", "pre", "small", "img"}


class Page(HTMLParser):
    """Collects tags, attributes and text of a page."""

    def __init__(self, html):
        super().__init__(convert_charrefs=True)
        self.tags, self.text = [], []
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


def assert_inert(html):
    page = Page(html)
    for tag, attrs in page.tags:
        assert tag in ALLOWED_TAGS, (tag, attrs)
        for name, value in attrs.items():
            assert not name.startswith("on"), (tag, attrs)
            if name in ("href", "src", "action"):
                assert value.startswith(("/", "?", "https://", "http://")), (tag, attrs)
        if tag == "script":
            assert attrs == {"src": "/reports/assets/reports.js", "defer": None}
    return "".join(page.text)


def test_xss_battery(start):
    with HttpPeer() as gh:
        gh.default(201, {"html_url": "javascript:alert(6)"})
        svc = start(INDEX + f"github_token: t\ngithub_api_url: {gh.url}\n"
                    "github_project_mappings:\n  " + json.dumps(HOSTILE[1]) + ": o/r\n")
        for i, evil in enumerate(HOSTILE):
            status, _ = submit(svc, {"text": evil + "\nsecond", "app": HOSTILE[1],
                                     "version": evil, "labels": [evil, HOSTILE[i - 1]],
                                     "data": {evil: evil, "link": "javascript:alert(7)"},
                                     "logs": [{"id": "c.log", "lines": evil + "\n"}]})
            assert status == 200
        reports = wait_indexed(svc, len(HOSTILE))
        query = "?q=" + "%3Cscript%3E" + "&app=%22%3E%3Cimg&label=%27+onmouseover%3D"
        for path in ["/reports/", "/reports/" + query] + [f"/reports/{r['id']}" for r in reports]:
            status, headers, body = svc.request("GET", path)
            assert status == 200, path
            assert headers["Content-Security-Policy"] == POLICY
            text = assert_inert(body.decode())
            if path.startswith("/reports/2"):
                # The report page shows the hostile values as their own text.
                _, _, doc = svc.request("GET", "/api" + path)
                full = json.loads(doc)
                assert full["text"] in text and full["version"] in text
                assert all(label in text for label in full["labels"])


def test_pages_refuse_and_link(start):
    svc = start(INDEX)
    submit(svc, {"text": "hello", "app": "a"})
    [row] = wait_indexed(svc, 1)
    cases = [
        ("/reports/2024-03-05/142301-K7QZ2MBA", 404),
        ("/reports/nothing-here", 404),
        ("/reports/?limit=0", 400),
        ("/reports/?has=x", 400),
        ("/reports/assets/none.css", 404),
        ("/reports/assets/reports.css", 200),
        ("/reports/assets/reports.js", 200),
        ("/reports/" + row["id"], 200),
    ]
    for path, want in cases:
        status, headers, body = svc.request("GET", path)
        assert status == want, path
        assert headers["Content-Security-Policy"] == POLICY, path
    _, headers, _ = svc.request("GET", "/reports/assets/reports.css")
    assert headers["Content-Type"] == "text/css; charset=utf-8"
    _, _, body = svc.request("GET", "/reports/?has=x")
    assert b"has: must be logs, files, issue or failures" in body
    _, _, page = svc.request("GET", "/reports/" + row["id"])
    listing = f"/api/listing/{row['id']}/"
    assert f'href="{listing}?format=tar.gz"'.encode() in page
    assert svc.request("GET", listing + "?format=tar.gz")[0] == 200


def test_pages_behind_the_listing_credentials(start):
    svc = start(INDEX + "listings_auth_user: maint\nlistings_auth_pass: pw\n")
    for path in ("/reports/", "/reports/assets/reports.css"):
        assert svc.request("GET", path)[0] == 401
        assert svc.request("GET", path, headers={"Authorization": "Basic bWFpbnQ6cHc="})[0] == 200
