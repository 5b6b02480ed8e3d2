"""What a shared cache must never serve, against a Python origin that answers
each path with scripted lines and counts its requests: a field repeated on
several lines is read as one list (a private response is not stored, a
Connection line naming a field removes it), a singleton that disagrees with
itself makes the copy stale, a copy is served only to requests whose
Vary-named fields equal those that stored it (never for "Vary: *", and the
values survive a restart of a disk store), a non-error answer to an unsafe
method drops the stored URL and the same-host URLs its Location and
Content-Location name, a received Age shortens freshness and a hit carries
one Age line, and s-maxage wins over max-age. A plain max-age copy is still
a hit."""

import email.utils
import http.server
import os
import time

import zvtest
from cachetest import CountingOrigin, cache_section, fetch, header, store_item

checks = zvtest.Checks()


def http_date(offset):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


# path -> the lines of its response (each sent as its own line, in order).
SCRIPT = {
    "/plain": [("Cache-Control", "max-age=3600")],
    "/private-split": [("Cache-Control", "private"), ("Cache-Control", "max-age=3600")],
    "/vary-ua": [("Cache-Control", "max-age=3600"), ("Vary", "User-Agent")],
    "/vary-split": [("Cache-Control", "max-age=3600"), ("Vary", "Accept-Language"),
                    ("Vary", "User-Agent")],
    "/vary-star": [("Cache-Control", "max-age=3600"), ("Vary", "*")],
    "/invalidated": [("Cache-Control", "max-age=3600")],
    "/kept": [("Cache-Control", "max-age=3600")],
    "/location": [("Cache-Control", "max-age=3600")],
    "/content-location": [("Cache-Control", "max-age=3600")],
    "/aged": [("Cache-Control", "max-age=3"), ("Age", "2")],
    "/aged-hit": [("Cache-Control", "max-age=600"), ("Age", "30")],
    "/s-maxage": [("Cache-Control", "max-age=3600, s-maxage=1")],
    "/two-expires": [("Expires", http_date(3600)), ("Expires", http_date(7200))],
    "/two-dates": [("Cache-Control", "max-age=3600"), ("Date", http_date(0)),
                   ("Date", http_date(-600))],
    "/hop": [("Cache-Control", "max-age=3600"), ("Connection", "keep-alive"),
             ("Connection", "X-Hop"), ("X-Hop", "for the previous hop")],
}
BODY = b"shared cache body\n"


class Origin(CountingOrigin):
    """Answers GET from SCRIPT; an unsafe method on /invalidated, /kept or
    /post is counted under its method and path, /kept's with a 500, /post's
    with a 201 naming /location and /content-location."""

    def __init__(self):
        super().__init__()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.record(self.path)
                self.send_response(200)
                for name, value in SCRIPT.get(self.path, []):
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(BODY)))
                self.end_headers()
                self.wfile.write(BODY)

            def unsafe(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                origin.record(self.command + " " + self.path)
                self.send_response(500 if self.path == "/kept" else
                                   201 if self.path == "/post" else 200)
                if self.path == "/post":
                    self.send_header("Location", "/location")
                    self.send_header("Content-Location",
                                     f"http://127.0.0.1:{origin.port}/content-location")
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_POST = do_PUT = do_DELETE = unsafe

            def log_message(self, *args):
                pass

        self.serve(Handler)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def lines_of(head, name):
    return [line.partition(":")[2].strip() for line in head.split("\r\n")[1:]
            if line.partition(":")[0].lower() == name.lower()]


def hit(head):
    return (header(head, "X-Cache") or "").startswith("HIT")


def send(port, method, url):
    """An unsafe request with an empty body; its status code."""
    request = f"{method} {url} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode()
    data, _ = zvtest.exchange(port, request, 10, lambda got: b"\r\n\r\n" in got)
    status = data.split(b"\r\n", 1)[0].split()
    return int(status[1]) if len(status) > 1 else 0


# The proxy of the shared checks, whose native log tells when requests end.
PROXY = None


def settle():
    """Waits until every connection made so far has ended in the proxy: an
    object is stored when its request ends, not when the client has its last
    byte, so the next request might not find it yet."""
    def ended():
        text = zvtest.read(PROXY.native_log)
        return text.count("disconnected after making") >= text.count("allowed connect from")
    zvtest.wait_until(ended, 5)


def twice(port, origin, path, first=b"", second=b""):
    """Two GETs of path; the second's head and how often the origin was asked."""
    fetch(port, origin.url(path), first)
    settle()
    head, _, _ = fetch(port, origin.url(path), second)
    settle()
    return head, origin.count(path)


def check_lists_and_singletons(port, origin):
    head, count = twice(port, origin, "/plain")
    checks.expect(count == 1 and hit(head), f"control: a max-age copy is a hit ({count} asked)")
    head, count = twice(port, origin, "/private-split")
    checks.expect(count == 2, f"private on one line, max-age on the next: not stored ({count})")
    checks.expect(lines_of(head, "Cache-Control") == ["private", "max-age=3600"],
                  f"both Cache-Control lines go out as they came: {lines_of(head, 'Cache-Control')}")
    _, count = twice(port, origin, "/two-expires")
    checks.expect(count == 2, f"two different Expires: stale at once ({count})")
    _, count = twice(port, origin, "/two-dates")
    checks.expect(count == 2, f"two different Dates: stale at once ({count})")
    head, _ = twice(port, origin, "/hop")
    checks.expect(head != "" and header(head, "X-Hop") is None,
                  "a second Connection line naming X-Hop still removes it")


def check_vary(port, origin):
    ua_a, ua_b = b"User-Agent: a\r\n", b"User-Agent: b\r\n"
    head, count = twice(port, origin, "/vary-ua", ua_a, ua_b)
    checks.expect(count == 2, f"Vary: User-Agent, another agent: asked again ({count})")
    # The second answer replaced the stored copy.
    head, count = twice(port, origin, "/vary-ua", ua_b, ua_b)
    checks.expect(count == 2 and hit(head), f"the same agent: a hit ({count})")
    fetch(port, origin.url("/vary-ua"))
    checks.expect(origin.count("/vary-ua") == 3, "no agent where one stored it: asked again")
    # Repeated lines on both sides are joined before they are compared.
    joined = b"User-Agent: a\r\nAccept-Language: en\r\nAccept-Language: de\r\n"
    head, count = twice(port, origin, "/vary-split", joined,
                        b"Accept-Language: en, de\r\nUser-Agent: a\r\n")
    checks.expect(count == 1 and hit(head), f"Vary on two lines, equal values: a hit ({count})")
    fetch(port, origin.url("/vary-split"), b"User-Agent: b\r\nAccept-Language: en, de\r\n")
    checks.expect(origin.count("/vary-split") == 2,
                  "Vary on two lines: the field of the second line is compared too")
    _, count = twice(port, origin, "/vary-star")
    checks.expect(count == 2, f"Vary: * is never served from the cache ({count})")


def check_invalidation(port, origin):
    for method in ("POST", "PUT", "DELETE"):
        fetch(port, origin.url("/invalidated"))
        before = origin.count("/invalidated")
        checks.expect(send(port, method, origin.url("/invalidated")) == 200,
                      f"{method} answered")
        fetch(port, origin.url("/invalidated"))
        checks.expect(origin.count("/invalidated") == before + 1,
                      f"after a {method}, the next GET asks the origin")
    fetch(port, origin.url("/kept"))
    send(port, "POST", origin.url("/kept"))
    head, _, _ = fetch(port, origin.url("/kept"))
    checks.expect(origin.count("/kept") == 1 and hit(head), "an error answer invalidates nothing")
    for path in ("/location", "/content-location"):
        fetch(port, origin.url(path))
    checks.expect(send(port, "POST", origin.url("/post")) == 201, "POST /post answered")
    for path in ("/location", "/content-location"):
        fetch(port, origin.url(path))
        checks.expect(origin.count(path) == 2, f"the URL the answer's {path[1:]} names is dropped")


def check_age_and_s_maxage(port, origin):
    head, count = twice(port, origin, "/aged-hit")
    ages = lines_of(head, "Age")
    checks.expect(count == 1 and len(ages) == 1 and ages[0] in ("30", "31"),
                  f"a hit carries one Age line, the received age plus its time here: {ages}")
    for path in ("/aged", "/s-maxage"):
        fetch(port, origin.url(path))
    time.sleep(2.2)
    for path, what in (("/aged", "max-age=3 with Age: 2 is stale after two seconds"),
                       ("/s-maxage", "s-maxage=1 wins over max-age=3600")):
        fetch(port, origin.url(path))
        checks.expect(origin.count(path) == 2, f"{what} ({origin.count(path)} asked)")


def check_vary_across_restart(directory, origin):
    store = os.path.join(directory, "store")
    os.makedirs(store)
    config = zvtest.configuration({"cache": cache_section(
        prefetch_window=0, store_selection=0, stores=store_item(store))})
    path = "/vary-ua"
    before = origin.count(path)
    with zvtest.Proxy(config, checks=checks) as proxy:
        fetch(proxy.port, origin.url(path), b"User-Agent: kept\r\n")
        # The object is stored once the request has ended, not when the
        # client has its last byte.
        checks.expect(proxy.wait_log("disconnected after making 1 requests"),
                      "disk store: the request has ended")
        checks.expect(proxy.stop() == 0, "disk store: orderly stop")
    with zvtest.Proxy(config, checks=checks) as proxy:
        head, _, _ = fetch(proxy.port, origin.url(path), b"User-Agent: kept\r\n")
        checks.expect(hit(head) and origin.count(path) == before + 1,
                      "after a restart: the agent that stored it gets a hit")
        fetch(proxy.port, origin.url(path), b"User-Agent: other\r\n")
        checks.expect(origin.count(path) == before + 2,
                      "after a restart: another agent is not served the stored copy")


with zvtest.TempDir() as directory:
    origin = Origin()
    try:
        with zvtest.Proxy(zvtest.configuration({"cache": cache_section()}), checks=checks) as proxy:
            PROXY = proxy
            check_lists_and_singletons(proxy.port, origin)
            check_vary(proxy.port, origin)
            check_invalidation(proxy.port, origin)
            check_age_and_s_maxage(proxy.port, origin)
        check_vary_across_restart(directory, origin)
    finally:
        origin.close()
checks.finish()
