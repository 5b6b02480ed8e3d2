"""The cache's disk store across restarts: objects stored before an orderly
stop are hits after the restart, with the head a 304 refreshed, and after a SIGKILL while twenty clients
download, the restarted daemon serves every object whole (compared with the
origin's bytes) and never a partial one. A store on a 1 MiB filesystem that
fills up keeps serving (skipped where tmpfs cannot be mounted)."""

import hashlib
import http.server
import os
import threading
import subprocess
import time

import zvtest
from cachetest import CountingOrigin, cache_section, fetch, header, store_item

checks = zvtest.Checks()

SIZE = 200_000


def body_of(path):
    """The bytes the origin serves for a path, the same at every request."""
    seed = hashlib.sha256(path.encode()).digest()
    return (seed * (SIZE // len(seed) + 1))[:SIZE]


def store_cache_section(store):
    return cache_section(prefetch_window=0, store_selection=0, stores=store_item(store))


class Origin(CountingOrigin):
    """/fast/* at once; /slow/* sends half its body, then the rest only once
    `release` is set, so a download can be cut at a known point. A
    conditional request gets a 304 with a new X-Version."""

    def __init__(self):
        super().__init__()
        origin = self
        release = self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.record(self.path)
                body = body_of(self.path)
                conditional = self.headers.get("If-Modified-Since") is not None
                self.send_response(304 if conditional else 200)
                self.send_header("Cache-Control", "max-age=3600")
                self.send_header("X-Version", "2" if conditional else "1")
                if conditional:
                    self.end_headers()
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    if self.path.startswith("/slow/"):
                        self.wfile.write(body[:SIZE // 2])
                        self.wfile.flush()
                        release.wait(20)
                        self.wfile.write(body[SIZE // 2:])
                    else:
                        self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.serve(Handler)


def url(origin, path):
    return f"http://127.0.0.1:{origin.port}{path}"


def object_files(store):
    return sum(len(files) for root, _, files in os.walk(store) if root != store)


def check_restart_hit(store, origin):
    path = "/fast/kept"
    with zvtest.Proxy(zvtest.configuration({"cache": store_cache_section(store)}), checks=checks) as proxy:
        _, body, whole = fetch(proxy.port, url(origin, path))
        checks.expect(body == body_of(path) and whole, "first fetch: whole")
        head, body, whole = fetch(proxy.port, url(origin, path), b"Cache-Control: no-cache\r\n")
        checks.expect(origin.count(path) == 2 and header(head, "X-Version") == "2" and
                      body == body_of(path) and whole, "revalidated: a 304 with a new value")
        checks.expect(proxy.stop() == 0, "orderly stop")
        checks.expect("cache: starting graceful done" in proxy.native(),
                      "shutdown ran the cache's step")
    journal = zvtest.read(os.path.join(store, "journal"))
    checks.expect(url(origin, path) in journal, "the journal lists the object")
    with zvtest.Proxy(zvtest.configuration({"cache": store_cache_section(store)}), checks=checks) as proxy:
        head, body, whole = fetch(proxy.port, url(origin, path))
        checks.expect(body == body_of(path) and whole, "after the restart: whole")
        checks.expect((header(head, "X-Cache") or "").startswith("HIT"),
                      f"after the restart: a hit, got {header(head, 'X-Cache')!r}")
        checks.expect(header(head, "X-Version") == "2",
                      "after the restart: the head the 304 refreshed")
        checks.expect(origin.count(path) == 2, "the origin was not asked again")


def check_crash_during_downloads(store, origin):
    done = [f"/fast/done{i}" for i in range(10)]
    slow = [f"/slow/cut{i}" for i in range(20)]
    with zvtest.Proxy(zvtest.configuration({"cache": store_cache_section(store)}), checks=checks) as proxy:
        for path in done:
            fetch(proxy.port, url(origin, path))
        threads = [threading.Thread(target=fetch, args=(proxy.port, url(origin, p), b"", 10))
                   for p in slow]
        for thread in threads:
            thread.start()
        zvtest.wait_until(lambda: all(origin.count(p) == 1 for p in slow), 10)
        time.sleep(0.3)
        proxy.process.kill()
        proxy.process.wait(10)
        origin.release.set()
        for thread in threads:
            thread.join(15)
    with zvtest.Proxy(zvtest.configuration({"cache": store_cache_section(store)}), checks=checks) as proxy:
        kept = len(done) + 1  # and the object of the restart check
        checks.expect(zvtest.wait_until(lambda: object_files(store) == kept, 5),
                      f"the cut downloads' files are deleted in the background: "
                      f"{object_files(store)} files for {kept} objects")
        results = {}

        def one(p):
            results[p] = fetch(proxy.port, url(origin, p), seconds=15)

        threads = [threading.Thread(target=one, args=(p,)) for p in done + slow]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        bad = [p for p in done + slow
               if p not in results or results[p][1] != body_of(p) or not results[p][2]]
        checks.expect(not bad, f"after the crash every object is served whole: {bad}")
        hits = [p for p in done if (header(results[p][0], "X-Cache") or "").startswith("HIT")]
        checks.expect(len(hits) == len(done), f"the finished objects are hits: {hits}")
        counts = [origin.count(p) for p in slow]
        checks.expect(all(count >= 2 for count in counts),
                      f"cut downloads were dropped and fetched again: {counts}")


def check_full_disk(directory, origin):
    small = os.path.join(directory, "small")
    os.makedirs(small)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not mounted:
        print("skipped: a full store (tmpfs cannot be mounted here)")
        return
    try:
        paths = [f"/fast/full{i}" for i in range(8)]
        with zvtest.Proxy(zvtest.configuration({"cache": store_cache_section(small)}),
                          checks=checks) as proxy:
            for _ in range(2):
                results = [fetch(proxy.port, url(origin, p)) for p in paths]
                bad = [p for p, (_, body, whole) in zip(paths, results)
                       if body != body_of(p) or not whole]
                checks.expect(not bad, f"a full store: every body whole: {bad}")
            checks.expect(proxy.process.poll() is None, "a full store: the daemon keeps running")
            checks.expect("disk is full for store" in proxy.native(),
                          "a full store: the full disk is logged")
    finally:
        subprocess.run(["umount", small])


with zvtest.TempDir() as directory:
    origin = Origin()
    try:
        store = os.path.join(directory, "store")
        os.makedirs(store)
        check_restart_hit(store, origin)
        check_crash_during_downloads(store, origin)
        check_full_disk(directory, origin)
    finally:
        origin.close()
checks.finish()
