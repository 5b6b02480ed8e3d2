"""A silent ICP peer is marked down and left alone for 30 seconds, then asked
again, whether it is the only candidate (the request goes direct, and the
fall-back that tries every candidate when all are down must not ask it) or
stands beside a parent without ICP (which carries the requests meanwhile).
Two daemons share the one wait of about 32 seconds, asleep."""

import time

import zvtest
from icppeer import Peer
from parents import cache_section, fetch, forward_section, icp_rule, rule

checks = zvtest.Checks()

SILENT = "error: no ICP response received from 127.0.0.1"
# The peer was marked down when the first request's exchange ended, which
# is before that request was answered; whole seconds count, so "down for
# 30 s" may end up to a second early.
STILL_DOWN, UP_AGAIN = 25, 31


def main():
    with zvtest.TempDir() as root:
        with zvtest.Nginx(root, {f"r{n}": "r\n" for n in range(4)}) as nginx:
            alone, beside = Peer(silent=True), Peer(silent=True)
            try:
                run(nginx, alone, beside)
            finally:
                alone.close()
                beside.close()
    checks.finish()


def run(nginx, alone, beside):
    cache = cache_section(0, False)
    only = zvtest.configuration({
        "cache": cache, "forward": forward_section([icp_rule("127.0.0.1", 1, "parent",
                                                             alone.port)])})
    # nginx itself is the parent without ICP: it serves absolute URLs too.
    pair = zvtest.configuration({
        "cache": cache, "forward": forward_section([
            icp_rule("127.0.0.1", 1, "sibling", beside.port),
            rule("127.0.0.1", nginx.port, protocols="http")])})
    with zvtest.Proxy(only, checks=checks) as direct, zvtest.Proxy(pair, checks=checks) as parent:
        proxies = {"direct": (direct, alone, "DIRECT/127.0.0.1"),
                   "beside a parent": (parent, beside, "DEFAULT_PARENT/127.0.0.1")}

        def request(n):
            for name, (proxy, _, route) in proxies.items():
                url = f"http://127.0.0.1:{nginx.port}/r{n}"
                status, _ = fetch(proxy, url)
                lines = [l for l in zvtest.read(proxy.access_log).splitlines() if f"/r{n} " in l]
                checks.expect(status == 200 and len(lines) == 1 and route in lines[0],
                              f"{name}: request {n} is served {route}: {status} {lines}")

        def asked(count, when):
            for name, (proxy, peer, _) in proxies.items():
                checks.expect(len(peer.got) == count,
                              f"{name}: the silent peer was asked {count} times {when}: "
                              f"{len(peer.got)}")
                checks.expect(proxy.native().count(SILENT) == count,
                              f"{name}: {count} lines name the silent peer {when}")

        request(0)
        start = time.monotonic()
        asked(1, "after the first request")
        request(1)
        asked(1, "right after")
        time.sleep(max(0.0, start + STILL_DOWN - time.monotonic()))
        request(2)
        asked(1, f"{STILL_DOWN} s after")
        time.sleep(max(0.0, start + UP_AGAIN - time.monotonic()))
        request(3)
        asked(2, f"{UP_AGAIN} s after")


main()
