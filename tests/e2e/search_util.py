"""Helpers for the report index tests: submitting reports and waiting for the index."""

import json
import time
import urllib.parse

from forms import multipart


def submit(svc, doc=None, fields=None, files=()):
    """Submits one report as JSON (doc) or as a multipart form (fields, files); returns
    the decoded answer."""
    if doc is not None:
        status, _, body = svc.request("POST", "/api/submit", body=json.dumps(doc).encode(),
                                      headers={"Content-Type": "application/json"})
    else:
        data, headers = multipart(fields, files)
        status, _, body = svc.request("POST", "/api/submit", body=data, headers=headers)
    return status, body


def search(svc, query="", path="/api/reports", headers=None):
    if isinstance(query, (list, tuple)):
        query = urllib.parse.urlencode(query)
    status, hdrs, body = svc.request("GET", path + ("?" + query if query else ""),
                                     headers=headers)
    return status, hdrs, json.loads(body) if body else None


def wait_indexed(svc, count, query="", timeout=10, headers=None):
    """Polls the search until it finds count reports; returns them."""
    deadline = time.time() + timeout
    while True:
        status, _, doc = search(svc, query + ("&" if query else "") + "limit=500",
                                headers=headers)
        assert status == 200, doc
        if len(doc["reports"]) == count or time.time() > deadline:
            assert len(doc["reports"]) == count, doc
            return doc["reports"]
        time.sleep(0.02)
