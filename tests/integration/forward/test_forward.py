"""Parents chosen by the forward rules, end to end with two real squids on
loopback in front of a small Python origin: plain HTTP through a parent,
Basic after a 407 (basic_ncsa_auth with a password file written here), a
wrong password leaving the second 407 to the client, the NTLM handshake
(ntlm_fake_auth), and CARP spreading URLs over both parents by the hash,
then sending everything the stopped one owned to the other or home."""

import functools
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import zvtest
from forward_config import forward, rule

checks = zvtest.Checks()

SQUID = shutil.which("squid") or "/usr/sbin/squid"
HELPERS = "/usr/lib/squid"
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


class Squid:
    """A squid parent on address:port in a directory of its own. Paths under
    /open/ pass without a login; everything else needs the given scheme."""

    def __init__(self, address, scheme):
        self.address = address
        self.dir = tempfile.mkdtemp(prefix="zvsquid.")
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "proxy")
        self.access_log = os.path.join(self.dir, "access.log")
        self.process = None
        if scheme == "basic":
            # basic_ncsa_auth reads Apache MD5 entries.
            digest = zvtest.run(["openssl", "passwd", "-apr1", "squidpass"]).stdout.strip()
            zvtest.write(os.path.join(self.dir, "passwd"), f"squiduser:{digest}\n")
            auth = f"auth_param basic program {HELPERS}/basic_ncsa_auth {self.dir}/passwd\n"
        else:
            auth = f"auth_param ntlm program {HELPERS}/ntlm_fake_auth\nauth_param ntlm children 2\n"
        self.auth = auth

    def start(self):
        self.port = zvtest.free_port()
        conf = zvtest.write(os.path.join(self.dir, "squid.conf"), f"""
http_port {self.address}:{self.port}
pid_filename {self.dir}/squid.pid
cache_log {self.dir}/cache.log
access_log stdio:{self.access_log}
cache_effective_user proxy
visible_hostname localhost
dns_nameservers 127.0.0.1
cache deny all
shutdown_lifetime 1 seconds
{self.auth}
acl local src 127.0.0.0/8
acl open urlpath_regex ^/open/
acl authed proxy_auth REQUIRED
http_access allow local open
http_access allow local authed
http_access deny all
""")
        self.process = subprocess.Popen([SQUID, "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        return zvtest.wait_until(self.answers, 15)

    def answers(self):
        try:
            with socket.create_connection((self.address, self.port), timeout=1) as s:
                s.sendall(b"OPTIONS http://127.0.0.1:1/open/ HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
                return s.recv(12).startswith(b"HTTP/")
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def served(self, path_prefix):
        """The URLs squid fetched with a 200 whose path starts so."""
        urls = []
        for line in zvtest.read(self.access_log).splitlines():
            words = line.split()
            if len(words) > 6 and words[3].endswith("/200") and path_prefix in words[6]:
                urls.append(words[6])
        return urls

    def settle(self, path_prefix, count):
        """Waits a little until squid has logged count fetches under the
        prefix: it writes a record after its answer."""
        zvtest.wait_until(lambda: len(self.served(path_prefix)) >= count, 3)

    def users_of(self, path):
        """The users of the 200 records of path."""
        return {words[7] for words in map(str.split, zvtest.read(self.access_log).splitlines())
                if len(words) > 7 and words[3].endswith("/200") and words[6].endswith(path)}

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def fetch(proxy, url, body=None, seconds=10):
    """The status of a GET (a POST with a body) through the proxy, and the
    answer's body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=seconds) as s:
        if body is None:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        else:
            s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(match.group(1)) if match else None), data.split(b"\r\n\r\n", 1)[-1]


def access_records(proxy):
    return [line for line in zvtest.read(proxy.access_log).splitlines() if line.strip()]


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
    for path in (SQUID, f"{HELPERS}/basic_ncsa_auth", f"{HELPERS}/ntlm_fake_auth"):
        checks.expect(os.access(path, os.X_OK), f"{path} is installed (scripts/setup.sh)")
    if checks.failures:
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
