"""Parents chosen by the forward rules, end to end with two real squids on
loopback in front of a small Python origin: plain HTTP through a parent,
Basic after a 407 (basic_ncsa_auth with a password file written here), a
wrong password leaving the second 407 to the client, the NTLM handshake
(ntlm_fake_auth), and CARP spreading URLs over both parents by the hash,
then sending everything the stopped one owned to the other or home."""

import functools
import http.server
import threading

import zvtest
from parents import Squid, access_records, fetch, forward, rule, squid_installed

checks = zvtest.Checks()

# Every log category, so a leaked credential would show.
ALL_LEVELS = str(0x1FFFFFFF)
OWN_HOST = "proxy.test"


class Origin(http.server.ThreadingHTTPServer):
    """Answers every GET with its path, and a POST with its body."""

    daemon_threads = True

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = f"origin {self.path}\n".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = b"posted " + self.rfile.read(length) + b"\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def carp(url, host):
    mask = 2**32 - 1

    def rotl(v, n):
        return ((v << n) | (v >> (32 - n))) & mask

    def text_hash(text):
        return functools.reduce(lambda v, c: (v + rotl(v, 19) + (c - 256 if c > 127 else c)) & mask,
                                text.encode(), 0)

    member = rotl(text_hash(host) * 0x62531966 & mask, 21) if host else 0
    return rotl(((text_hash(url) ^ member) * 0x62531966) & mask, 21)


def owner(url, hosts):
    """Who serves url by CARP: one of hosts, or "" for this proxy itself."""
    best = max(hosts, key=lambda h: carp(url, h)) if hosts else None
    return best if best and carp(url, best) > carp(url, OWN_HOST) else ""


def check_single_parents(origin, basic, ntlm):
    options = ["-d", ALL_LEVELS]
    with zvtest.Proxy(forward([rule("127.0.0.1", basic.port, "squiduser", "squidpass")]),
                      options=options, checks=checks) as proxy:
        status, body = fetch(proxy, origin.url("/open/plain"))
        checks.expect(status == 200 and body == b"origin /open/plain\n",
                      f"plain: 200 with the origin's body through the parent, got {status} {body!r}")
        basic.settle("/open/plain", 1)
        checks.expect(origin.url("/open/plain") in basic.served("/open/plain"),
                      "plain: the parent fetched the URL")
        checks.expect(proxy.wait_log(f"forwarding to 127.0.0.1:{basic.port}"),
                      "plain: \"forwarding to\" logged")
        checks.expect(zvtest.wait_until(lambda: any(
            "DEFAULT_PARENT/127.0.0.1" in r for r in access_records(proxy)), 5),
            "plain: the access record names DEFAULT_PARENT/127.0.0.1")

        status, body = fetch(proxy, origin.url("/basic"))
        checks.expect(status == 200 and body == b"origin /basic\n",
                      f"basic: 200 after the parent's 407, got {status} {body!r}")
        status, body = fetch(proxy, origin.url("/basic-post"), b"form=1")
        checks.expect(status == 200 and body == b"posted form=1\n",
                      f"basic: a POST body goes again after the 407, got {status} {body!r}")
        basic.settle("/basic", 1)
        checks.expect("squiduser" in basic.users_of("/basic"),
                      "basic: the parent logged the rule's user")
        logs = proxy.native() + zvtest.read(proxy.access_log) + zvtest.read(proxy.extended_log)
        checks.expect("squidpass" not in logs and "c3F1aWR1c2VyOnNxdWlkcGFzcw" not in logs,
                      "basic: the parent password reaches no log, clear or encoded")

    with zvtest.Proxy(forward([rule("127.0.0.1", basic.port, "squiduser", "wrong")]),
                      checks=checks) as proxy:
        status, _ = fetch(proxy, origin.url("/basic-wrong"))
        checks.expect(status == 407, f"basic, wrong password: the second 407 reaches the client, "
                                     f"got {status}")

    with zvtest.Proxy(forward([rule("127.0.0.2", ntlm.port, "ntlmuser", "ntlmpass", "DOM")]),
                      options=options, checks=checks) as proxy:
        status, body = fetch(proxy, origin.url("/ntlm"))
        checks.expect(status == 200 and body == b"origin /ntlm\n",
                      f"ntlm: 200 after the handshake, got {status} {body!r}")
        status, body = fetch(proxy, origin.url("/ntlm-post"), b"form=2")
        checks.expect(status == 200 and body == b"posted form=2\n",
                      f"ntlm: a POST body follows the handshake, got {status} {body!r}")
        ntlm.settle("/ntlm", 1)
        # ntlm_fake_auth reads the UTF-16 names libntlm sends as 8-bit text, so
        # squid logs only their first letters; a user at all shows the login.
        checks.expect(any(u.startswith("n") for u in ntlm.users_of("/ntlm")),
                      f"ntlm: the parent logged a login, got {ntlm.users_of('/ntlm')}")
        checks.expect("ntlmpass" not in proxy.native(), "ntlm: the password reaches no log")


def check_carp(origin, basic, ntlm):
    rules = [rule("127.0.0.1", basic.port, "squiduser", "squidpass"),
             rule("127.0.0.2", ntlm.port, "ntlmuser", "ntlmpass", "DOM")]
    parents = {"127.0.0.1": basic, "127.0.0.2": ntlm}
    with zvtest.Proxy(forward(rules, carp=True), options=["-H", OWN_HOST],
                      checks=checks) as proxy:
        # The URL the hash sees carries the port.
        urls = [origin.url(f"/carp/{i}") for i in range(24)]
        expected = {url: owner(url, list(parents)) for url in urls}
        for url in urls:
            status, _ = fetch(proxy, url)
            checks.expect(status == 200, f"carp: {url} answered 200, got {status}")
        for host, squid in parents.items():
            mine = sorted(u for u in urls if expected[u] == host)
            squid.settle("/carp/", len(mine))
            got = sorted(set(squid.served("/carp/")))
            checks.expect(got == mine, f"carp: {host} fetched exactly its URLs: {got} != {mine}")
        checks.expect(all(expected[u] for u in urls) or any(
            "DIRECT/127.0.0.1" in r for r in access_records(proxy)),
            "carp: URLs this proxy owns go direct")
        checks.expect(len({expected[u] for u in urls} - {""}) == 2,
                      "carp: the URLs spread over both parents")

        basic.stop()
        before = set(ntlm.served("/carp/"))
        urls = [origin.url(f"/carp/after/{i}") for i in range(24)]
        for url in urls:
            status, _ = fetch(proxy, url)
            checks.expect(status == 200, f"carp, one parent stopped: {url} answered 200, "
                                         f"got {status}")
        to_other = sorted(u for u in urls if owner(u, ["127.0.0.2"]) == "127.0.0.2")
        ntlm.settle("/carp/", len(before) + len(to_other))
        got = sorted(set(ntlm.served("/carp/after/")) - before)
        checks.expect(got == to_other,
                      f"carp, one parent stopped: the other fetched all URLs it outscores "
                      f"this proxy on: {got} != {to_other}")
        checks.expect(any(owner(u, list(parents)) == "127.0.0.1" for u in urls),
                      "carp, one parent stopped: some URLs were the stopped parent's")
        checks.expect(proxy.wait_log("network: connection to proxy server failed"),
                      "carp, one parent stopped: the failed connection is logged")


def main():
    if not squid_installed(checks):
        checks.finish()
    origin = Origin()
    basic = Squid("127.0.0.1", "basic")
    ntlm = Squid("127.0.0.2", "ntlm")
    try:
        checks.expect(basic.start(), "the Basic squid starts")
        checks.expect(ntlm.start(), "the NTLM squid starts")
        if not checks.failures:
            check_single_parents(origin, basic, ntlm)
            check_carp(origin, basic, ntlm)
    finally:
        basic.close()
        ntlm.close()
        origin.shutdown()
    checks.finish()


main()
