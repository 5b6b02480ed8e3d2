"""The memory cache end to end: against nginx, a miss then a hit (access-log
codes, X-Cache, Age, the origin asked once), responses that must never be
stored, a cookie never replayed from the cache, a stale copy revalidated with If-Modified-Since (304 and a changed
file); against a Python origin, a 304 whose new field values the next hit
carries, ten clients following one slow download and a follower of a
download that is cut, a revalidation answered with a new body and no
Last-Modified, trailers longer than a head (cut, not stored), and a stale
copy served with Warning 110 while its origin is down; with a small maximum object size, a body held whole
for decoding stored in a temporary object all the same; with a buffer wait,
a client kept waiting by a held body gets the download's status page, and
so does the next one, until the download is complete in the cache."""

import gzip
import http.server
import os
import socket
import threading
import time

import zvtest
from cachetest import CountingOrigin, cache_section, fetch, header

checks = zvtest.Checks()

CACHE = cache_section()

BODY = bytes(range(256)) * 40 + b"0123456789" * 100  # 11,240 bytes
SLOW_BODY = os.urandom(300_000)
PLAIN_BODY = os.urandom(20_000)
GZIP_BODY = gzip.compress(PLAIN_BODY)


def access_codes(proxy, url):
    """The cache code/status and size of each access-log record of url."""
    found = []
    for line in zvtest.read(proxy.access_log).splitlines():
        words = line.split()
        if url in words:
            at = words.index(url)
            found.append((words[at - 3], words[at - 2]))
    return found


def start_nginx(directory):
    """nginx serving BODY under paths whose headers make it cacheable or not,
    lm/b.bin last modified ten days ago, logging each request's status and
    If-Modified-Since."""
    names = ("static/a.bin", "ns/x.bin", "private/x.bin", "lm/b.bin", "cookie/c.bin")
    nginx = zvtest.Nginx(directory, {name: BODY for name in names},
                         log_format='$status "$request" ims="$http_if_modified_since"',
                         server="""        # The proxy asks with the time of its copy, not the file's date.
        if_modified_since before;
        location /static/ { expires 1h; }
        location /ns/ { add_header Cache-Control "public, no-store"; }
        location /private/ { add_header Cache-Control "private"; expires 1h; }
        location /cookie/ { add_header Set-Cookie "sid=secret"; expires 1h; }
""")
    ten_days_ago = time.time() - 10 * 86400
    os.utime(os.path.join(directory, "www", "lm", "b.bin"), (ten_days_ago, ten_days_ago))
    return nginx


class PythonOrigin(CountingOrigin):
    """Serves SLOW_BODY in small pieces over about a second and a half;
    /cut stops halfway and closes. /rv/ answers a conditional request with a
    304 that carries new field values and a cookie. Counts the requests per
    path."""

    def __init__(self):
        super().__init__()
        origin = self
        release = self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.record(self.path)
                if self.path.startswith("/rv/"):
                    return self.revalidated()
                if self.path.startswith(("/gz/", "/gzslow/")):
                    return self.gzipped()
                chunked = self.path.startswith("/chunked")
                self.send_response(200)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(len(SLOW_BODY)))
                self.send_header("Cache-Control", "max-age=600")
                self.end_headers()
                pieces = 30
                size = len(SLOW_BODY) // pieces
                for i in range(pieces):
                    if self.path.startswith("/cut") and i == pieces // 2:
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                    piece = SLOW_BODY[i * size:len(SLOW_BODY) if i == pieces - 1 else (i + 1) * size]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    self.wfile.flush()
                    time.sleep(0.05)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")

            def revalidated(self):
                conditional = self.headers.get("If-Modified-Since") is not None
                self.send_response(304 if conditional else 200)
                self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                self.send_header("Cache-Control", "max-age=600")
                self.send_header("X-Version", "2" if conditional else "1")
                if conditional:
                    self.send_header("Set-Cookie", "sid=for-this-client")
                    self.end_headers()
                    return
                self.send_header("Content-Length", str(len(BODY)))
                self.end_headers()
                self.wfile.write(BODY)

            def gzipped(self):
                self.send_response(200)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(GZIP_BODY)))
                self.send_header("Cache-Control", "max-age=600")
                self.end_headers()
                if not self.path.startswith("/gzslow/"):
                    self.wfile.write(GZIP_BODY)
                    return
                # Half at once, then a byte a tenth of a second until released.
                sent = len(GZIP_BODY) // 2
                self.wfile.write(GZIP_BODY[:sent])
                self.wfile.flush()
                while not release.wait(0.1) and sent < len(GZIP_BODY) - 1:
                    self.wfile.write(GZIP_BODY[sent:sent + 1])
                    self.wfile.flush()
                    sent += 1
                self.wfile.write(GZIP_BODY[sent:])

            def log_message(self, *args):
                pass

        self.serve(Handler)


def check_miss_then_hit(proxy, nginx):
    url = f"http://127.0.0.1:{nginx.port}/static/a.bin"
    head, body, whole = fetch(proxy.port, url)
    checks.expect(head.startswith("HTTP/1.1 200") and body == BODY and whole,
                  "miss: the whole body")
    checks.expect((header(head, "X-Cache") or "").startswith("MISS from Zelvantor"),
                  f"miss: X-Cache MISS, got {header(head, 'X-Cache')!r}")
    head, body, whole = fetch(proxy.port, url)
    checks.expect(body == BODY and whole, "hit: the same body, whole")
    checks.expect((header(head, "X-Cache") or "").startswith("HIT from Zelvantor"),
                  f"hit: X-Cache HIT, got {header(head, 'X-Cache')!r}")
    checks.expect(header(head, "Age") is not None and header(head, "Warning") is None,
                  "hit: an Age and no Warning")
    checks.expect(header(head, "Content-Length") == str(len(BODY)),
                  "hit: framed by the stored length")
    checks.expect(len(nginx.requests("/static/a.bin", 1)) == 1, "the origin was asked once")
    zvtest.wait_until(lambda: len(access_codes(proxy, url)) == 2, 5)
    codes = access_codes(proxy, url)
    size = str(len(BODY))
    checks.expect(codes == [("TCP_MISS/200", size), ("TCP_HIT/200", size)],
                  f"access log: a miss then a hit, both with the body's size: {codes}")


def check_sizes_per_request(proxy, nginx):
    """Two hits pipelined on one connection: each record has its own body's
    size, not the connection's running total."""
    url = f"http://127.0.0.1:{nginx.port}/static/a.bin"
    before = len(access_codes(proxy, url))
    request = f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

    def both_answered(data):
        return data.count(BODY) == 2

    try:
        data, _ = zvtest.exchange(proxy.port, request * 2, 10, both_answered)
    except OSError:
        data = b""
    checks.expect(both_answered(data), "both pipelined requests answered whole")
    zvtest.wait_until(lambda: len(access_codes(proxy, url)) == before + 2, 5)
    sizes = [size for _, size in access_codes(proxy, url)[before:]]
    checks.expect(sizes == [str(len(BODY))] * 2,
                  f"each record of one connection has its own size: {sizes}")


def check_never_stored(proxy, nginx):
    for path in ("/ns/x.bin", "/private/x.bin"):
        url = f"http://127.0.0.1:{nginx.port}{path}"
        for _ in range(2):
            head, body, _ = fetch(proxy.port, url)
        checks.expect(body == BODY and (header(head, "X-Cache") or "").startswith("MISS"),
                      f"{path}: served, never a hit")
        checks.expect(len(nginx.requests(path, 2)) == 2, f"{path}: the origin asked each time")


def check_cookie_not_replayed(proxy, nginx):
    url = f"http://127.0.0.1:{nginx.port}/cookie/c.bin"
    head, _, _ = fetch(proxy.port, url)
    checks.expect(header(head, "Set-Cookie") == "sid=secret", "the fetching client gets its cookie")
    head, body, whole = fetch(proxy.port, url)
    checks.expect((header(head, "X-Cache") or "").startswith("HIT") and body == BODY and whole,
                  "a response with a cookie is still cached")
    checks.expect(header(head, "Set-Cookie") is None, "a hit never hands out the cookie")


def check_revalidation(proxy, nginx):
    path = "/lm/b.bin"
    url = f"http://127.0.0.1:{nginx.port}{path}"
    fetch(proxy.port, url)
    head, body, _ = fetch(proxy.port, url)
    checks.expect((header(head, "X-Cache") or "").startswith("HIT"),
                  "last modified ten days ago: fresh for a day, a hit")
    # max-age=0 asks for a copy younger than its age in whole seconds.
    time.sleep(1.1)
    head, body, whole = fetch(proxy.port, url, b"Cache-Control: max-age=0\r\n")
    asked = nginx.requests(path, 2)
    checks.expect(len(asked) == 2 and asked[1].startswith("304 ") and 'ims=""' not in asked[1],
                  f"max-age=0: revalidated with If-Modified-Since, answered 304: {asked}")
    checks.expect(body == BODY and whole and header(head, "Warning") is None,
                  "a confirmed copy is served whole, without warning")
    later = time.time() + 60
    os.utime(os.path.join(nginx.dir, "www", "lm", "b.bin"), (later, later))
    head, body, whole = fetch(proxy.port, url, b"Cache-Control: no-cache\r\n")
    asked = nginx.requests(path, 3)
    checks.expect(len(asked) == 3 and asked[2].startswith("200 ") and body == BODY and whole,
                  f"a changed file: the new response whole: {asked}")
    zvtest.wait_until(lambda: len(access_codes(proxy, url)) == 4, 5)
    codes = [code for code, _ in access_codes(proxy, url)]
    checks.expect(codes[2:] == ["TCP_REFRESH_HIT/200", "TCP_REFRESH_MISS/200"],
                  f"access log: refresh hit then refresh miss: {codes}")
    checks.expect(proxy.wait_log(f"cache: validated: {url}") and
                  proxy.wait_log(f"cache: failed validation: {url}"), "both outcomes logged")


def check_not_modified_updates_head(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/rv/x.bin"
    head, _, _ = fetch(proxy.port, url)
    checks.expect(header(head, "X-Version") == "1", "the first answer is stored")
    head, body, whole = fetch(proxy.port, url, b"Cache-Control: no-cache\r\n")
    checks.expect(origin.count("/rv/x.bin") == 2 and body == BODY and whole,
                  "revalidated: the stored body, whole")
    checks.expect(header(head, "X-Version") == "2" and
                  header(head, "Set-Cookie") == "sid=for-this-client",
                  f"the revalidating client gets the 304's fields: {head!r}")
    head, body, whole = fetch(proxy.port, url)
    checks.expect((header(head, "X-Cache") or "").startswith("HIT") and body == BODY and whole,
                  "then a hit")
    checks.expect(header(head, "X-Version") == "2" and header(head, "Set-Cookie") is None,
                  f"the hit carries the new value and no cookie: {head!r}")
    checks.expect(origin.count("/rv/x.bin") == 2, "the hit did not ask the origin")


def run_clients(count, port, url):
    results = [None] * count
    threads = []
    for i in range(count):
        def one(i=i):
            results[i] = fetch(port, url, seconds=15)
        threads.append(threading.Thread(target=one))
        threads[-1].start()
        time.sleep(0.02)
    return threads, results


def check_followers(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/slow/big.bin"
    threads, results = run_clients(1, proxy.port, url)
    checks.expect(proxy.wait_log(f"cache: create: {url}"), "the first client stores the object")
    more, more_results = run_clients(9, proxy.port, url)
    for thread in threads + more:
        thread.join(20)
    results += more_results
    whole = [r is not None and r[1] == SLOW_BODY and r[2] for r in results]
    checks.expect(all(whole), f"ten clients on one download: every body whole: {whole}")
    hits = sum(1 for r in more_results if r and (header(r[0], "X-Cache") or "").startswith("HIT"))
    checks.expect(hits == 9, f"the nine followers are hits, got {hits}")
    checks.expect(origin.count("/slow/big.bin") == 1, "the origin sent it once")


def dechunked(body):
    """The body of a chunked message, or None when its last chunk is missing."""
    out = b""
    while True:
        line, found, body = body.partition(b"\r\n")
        if not found:
            return None
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out, body = out + body[:size], body[size + 2:]


def raw_fetch(port, url, seconds=15):
    """A GET whose answer is read until the proxy closes or the time passes."""
    request = b"GET " + url.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    data, _ = zvtest.exchange(port, request, seconds)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), body


def check_chunked_download(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/chunked/big.bin"
    first = [None]
    thread = threading.Thread(target=lambda: first.__setitem__(0, raw_fetch(proxy.port, url)))
    thread.start()
    checks.expect(proxy.wait_log(f"cache: create: {url}"), "a chunked download is stored")
    head, body = raw_fetch(proxy.port, url)
    thread.join(20)
    checks.expect(first[0] is not None and dechunked(first[0][1]) == SLOW_BODY,
                  "the downloading client gets it chunked, whole")
    checks.expect(header(head, "Transfer-Encoding") is None and body == SLOW_BODY,
                  "its follower gets the stored body, ended by the close")
    head, body, whole = fetch(proxy.port, url)
    checks.expect(whole and body == SLOW_BODY and header(head, "Transfer-Encoding") is None,
                  "a later hit is framed by the stored length")
    checks.expect(origin.count("/chunked/big.bin") == 1, "the origin sent it once")


def check_cut_download(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/cut/big.bin"
    threads, results = run_clients(1, proxy.port, url)
    checks.expect(proxy.wait_log(f"cache: create: {url}"), "the cut download is stored")
    follower, follower_result = run_clients(1, proxy.port, url)
    for thread in threads + follower:
        thread.join(20)
    head, body, whole = follower_result[0]
    checks.expect(head.startswith("HTTP/1.1 200") and not whole and len(body) < len(SLOW_BODY),
                  f"the follower of a cut download never gets it as whole ({len(body)} bytes)")
    head, body, whole = fetch(proxy.port, url, seconds=15)
    checks.expect(origin.count("/cut/big.bin") == 2, "nothing of the cut download was kept")


def check_held_above_max_size(proxy, origin):
    # The client takes no encoding, so the body is held whole and decoded;
    # too large for the cache, it goes into a temporary object.
    url = f"http://127.0.0.1:{origin.port}/gz/held.bin"
    head, body, whole = fetch(proxy.port, url)
    checks.expect(whole and body == PLAIN_BODY and header(head, "Content-Encoding") is None,
                  f"the held body decoded, whole: {head!r}")
    checks.expect(proxy.wait_log(f"cache: create: {url}"), "a temporary object holds it")
    head, body, whole = fetch(proxy.port, url)
    checks.expect(whole and body == PLAIN_BODY and origin.count("/gz/held.bin") == 1,
                  "a request right after is answered from the temporary object")


def check_buffer_wait(proxy, origin):
    # Held for decoding, the body keeps its client waiting: past the buffer
    # wait the client gets the status page and the download goes on alone.
    url = f"http://127.0.0.1:{origin.port}/gzslow/held.bin"
    head, body, _ = fetch(proxy.port, url, seconds=15)
    checks.expect(b"Download in progress" in body,
                  f"the waiting client gets the status page: {head!r}")
    head, body, _ = fetch(proxy.port, url)
    checks.expect(b"Download in progress" in body,
                  f"a request during the download gets it too: {head!r}")
    origin.release.set()
    served = []

    def whole_from_cache():
        served[:] = [fetch(proxy.port, url)]
        return served[0][2] and served[0][1] == PLAIN_BODY

    checks.expect(zvtest.wait_until(whole_from_cache, 10),
                  f"once complete the body is served: {served and served[0][0]!r}")
    checks.expect(origin.count("/gzslow/held.bin") == 1, "the origin sent it once")


class PathOrigin(CountingOrigin):
    """/nolm/ is first stored with a Last-Modified, then answered with a new
    body and none; /stale/ stays fresh for a second; /trailers/ is a chunked
    body whose trailers are longer than any head may be."""

    def __init__(self):
        super().__init__()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.record(self.path)
                first = origin.count(self.path) == 1
                self.send_response(200)
                if self.path.startswith("/trailers/"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.send_header("Cache-Control", "max-age=600")
                    self.end_headers()
                    self.wfile.write(b"5\r\nhello\r\n0\r\n" +
                                     b"".join(b"X-T%d: %s\r\n" % (i, b"t" * 1000)
                                              for i in range(20)) + b"\r\n")
                    return
                if self.path.startswith("/nolm/"):
                    body = b"old body" if first else b"new body"
                    if first:
                        self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                    self.send_header("Cache-Control", "max-age=600")
                else:
                    body = b"stale body"
                    self.send_header("Cache-Control", "max-age=1")
                    # No pooled connection outlives the origin.
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.serve(Handler)


def check_new_body_without_last_modified(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/nolm/x"
    _, body, _ = fetch(proxy.port, url)
    checks.expect(body == b"old body", "the first copy is stored")
    _, body, whole = fetch(proxy.port, url, b"Cache-Control: no-cache\r\n")
    checks.expect(body == b"new body" and whole and origin.count("/nolm/x") == 2,
                  f"a revalidation answered with a new body and no Last-Modified: it, got {body!r}")
    zvtest.wait_until(lambda: len(access_codes(proxy, url)) == 2, 5)
    codes = [code for code, _ in access_codes(proxy, url)]
    checks.expect(codes[1:] == ["TCP_REFRESH_MISS/200"], f"logged as a refresh miss: {codes}")
    _, body, _ = fetch(proxy.port, url)
    checks.expect(body == b"new body", f"the next request never gets the old copy, got {body!r}")


def check_stale_copy_warning(proxy):
    origin = PathOrigin()
    url = f"http://127.0.0.1:{origin.port}/stale/x"
    try:
        fetch(proxy.port, url)
        checks.expect(proxy.wait_log(f"cache: create: {url}"), "the copy to go stale is stored")
    finally:
        origin.close()
    # Ages count whole seconds: only two seconds on is a max-age=1 copy stale.
    time.sleep(2.1)
    head, body, whole = fetch(proxy.port, url)
    checks.expect(body == b"stale body" and whole, "the origin down: the stale copy is served")
    checks.expect((header(head, "Warning") or "").startswith("110"),
                  f"served without revalidation, it carries Warning 110: {head!r}")


def chunked_whole(body):
    try:
        return dechunked(body) is not None
    except ValueError:
        return False


def check_trailers_capped(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/trailers/x"
    start = time.monotonic()
    head, body = raw_fetch(proxy.port, url, seconds=10)
    checks.expect(head.startswith("HTTP/1.1 200") and not chunked_whole(body) and
                  time.monotonic() - start < 5,
                  f"trailers longer than a head: the answer is cut at once, got {body[:40]!r}")
    checks.expect(proxy.wait_log("protocol: chunk trailers too long"), "and logged")
    head, body = raw_fetch(proxy.port, url, seconds=10)
    checks.expect(origin.count("/trailers/x") == 2 and "HIT" not in (header(head, "X-Cache") or ""),
                  "nothing of it was cached")


with zvtest.TempDir() as directory:
    nginx = start_nginx(directory)
    origin = PythonOrigin()
    try:
        with zvtest.Proxy(zvtest.configuration({"cache": CACHE}), checks=checks) as proxy:
            check_miss_then_hit(proxy, nginx)
            check_sizes_per_request(proxy, nginx)
            check_never_stored(proxy, nginx)
            check_cookie_not_replayed(proxy, nginx)
            check_revalidation(proxy, nginx)
            check_not_modified_updates_head(proxy, origin)
            check_followers(proxy, origin)
            check_chunked_download(proxy, origin)
            check_cut_download(proxy, origin)
            paths = PathOrigin()
            try:
                check_new_body_without_last_modified(proxy, paths)
                check_trailers_capped(proxy, paths)
            finally:
                paths.close()
            check_stale_copy_warning(proxy)
        small = CACHE.replace("<max_object_size>32M<", "<max_object_size>4K<")
        with zvtest.Proxy(zvtest.configuration({"cache": small}), checks=checks) as proxy:
            check_held_above_max_size(proxy, origin)
        waiting = zvtest.example_section("general").replace("<bufferwait>0<", "<bufferwait>1<")
        with zvtest.Proxy(zvtest.configuration({"cache": CACHE, "general": waiting}),
                          checks=checks) as proxy:
            check_buffer_wait(proxy, origin)
    finally:
        origin.close()
        nginx.stop()
checks.finish()
