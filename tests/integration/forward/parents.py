"""Helpers of the forward tests: a squid parent in a directory of its own, a
small scripted parent that records every request head it receives, forward
sections written from rules, and a GET through the proxy."""

import base64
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

SQUID = shutil.which("squid") or "/usr/sbin/squid"
HELPERS = "/usr/lib/squid"
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def basic(user, password):
    """A Basic credentials value."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Squid:
    """A squid parent on address:port in a directory of its own. Paths under
    /open/ pass without a login; everything else needs the given scheme.
    rules are http_access lines that come before those two."""

    def __init__(self, address, scheme, rules=""):
        self.address = address
        self.rules = rules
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
{self.rules}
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

    def records(self, status, target):
        """The access-log records of the given status ("TCP_TUNNEL/200")
        whose URL holds target, as their words."""
        return [words for words in map(str.split, zvtest.read(self.access_log).splitlines())
                if len(words) > 7 and words[3].endswith(status) and target in words[6]]

    def served(self, path_prefix):
        """The URLs squid fetched with a 200 whose path starts so."""
        return [words[6] for words in self.records("/200", path_prefix)]

    def settle(self, path_prefix, count):
        """Waits a little until squid has logged count fetches under the
        prefix: it writes a record after its answer."""
        zvtest.wait_until(lambda: len(self.served(path_prefix)) >= count, 3)

    def users_of(self, path):
        """The users of the 200 records of path."""
        return {words[7] for words in self.records("/200", "") if words[6].endswith(path)}

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def squid_installed(checks):
    for path in (SQUID, f"{HELPERS}/basic_ncsa_auth", f"{HELPERS}/ntlm_fake_auth"):
        checks.expect(os.access(path, os.X_OK), f"{path} is installed (scripts/setup.sh)")
    return not checks.failures


def head_field(head, name):
    """The value of the first header line of head named so, or None."""
    match = re.search(rf"^{re.escape(name)}:[ \t]*(.*?)\r?$", head, re.M | re.I)
    return match.group(1) if match else None


class ScriptedParent:
    """A parent on a free loopback port that records every request head it
    receives, in order. It answers 407 (Basic, keep-alive) while a head lacks
    the credentials it wants (none wanted: never), or always when refuse is
    "challenge", and 403 to every CONNECT when refuse is "connect". A CONNECT
    it accepts opens a tunnel to itself: the heads that follow on that
    connection are answered as by the origin. A GET is answered 200 with
    "parent <the request line's target>"; a head that asks for the close
    gets it after the answer."""

    def __init__(self, wants=None, refuse=None):
        self.wants = wants
        self.refuse = refuse
        self.heads = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join(5)
        self.listener.close()

    def accept_loop(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def answer(self, head, tunnel):
        """The answer to head; inside a tunnel this is the origin, which
        asks nothing."""
        method, target = (head.split(" ", 2) + ["", ""])[:2]
        challenged = not tunnel and (self.refuse == "challenge" or (
            self.wants is not None and head_field(head, "Proxy-Authorization") != self.wants))
        if challenged:
            return (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                    b"Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 0\r\n\r\n")
        if method == "CONNECT" and self.refuse == "connect":
            return b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        if method == "CONNECT" and not tunnel:
            return ESTABLISHED
        body = f"parent {target}\n".encode()
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body)) + body

    def serve(self, conn):
        tunnel = False
        pending = b""
        with conn:
            conn.settimeout(10)
            try:
                while True:
                    head, pending = zvtest.head_read(conn, pending)
                    if head is None:
                        return
                    with self.lock:
                        self.heads.append(head)
                    answer = self.answer(head, tunnel)
                    conn.sendall(answer)
                    if answer.startswith(b"HTTP/1.1 403") or (
                            (head_field(head, "Connection") or "").lower() == "close"):
                        return
                    tunnel = tunnel or answer == ESTABLISHED
            except OSError:
                return

    def received(self, count=0, seconds=5):
        """The heads received, once there are count of them or seconds passed."""
        zvtest.wait_until(lambda: len(self.heads) >= count, seconds)
        with self.lock:
            return list(self.heads)


def rule(host, port, user="", password="", domain="", peer_type="http",
         protocols="http,ftp,connect", icp_kind="none", icp_port=3130):
    return f"""<rule>
      <enabled>true</enabled><comment></comment><profiles></profiles>
      <host>{host}</host><user>{user}</user><password>{password}</password>
      <domain>{domain}</domain><port>{port}</port><icp_kind>{icp_kind}</icp_kind>
      <icp_port>{icp_port}</icp_port><peer_type>{peer_type}</peer_type>
      <protocols>{protocols}</protocols>
    </rule>"""


def cache_section(icp_port, enabled):
    """The example cache section with the responder on icp_port (0: none) and
    a wait of 700 ms for ICP replies."""
    section = zvtest.example_section("cache")
    section = section.replace("<icp_port>0</icp_port>", f"<icp_port>{icp_port}</icp_port>")
    section = section.replace("<icp_timeout>500</icp_timeout>", "<icp_timeout>700</icp_timeout>")
    return section.replace("<enabled>false</enabled>",
                           f"<enabled>{'true' if enabled else 'false'}</enabled>", 1)


def icp_rule(host, port, kind, icp_port):
    return rule(host, port, protocols="http", icp_kind=kind, icp_port=icp_port)


def forward_section(rules, carp=False):
    return f"""<forward>
    <enabled>true</enabled><carp>{'true' if carp else 'false'}</carp>
    <carp_modulo>0</carp_modulo>
    {''.join(rules)}
  </forward>"""


def forward(rules, carp=False, sections=None):
    """The example configuration with the forward section holding rules, and
    any other sections replaced as zvtest.configuration does."""
    return zvtest.configuration({**(sections or {}), "forward": forward_section(rules, carp)})


def fetch(proxy, url, body=None, seconds=10, headers=""):
    """The status of a GET (a POST with a body) through the proxy, and the
    answer's body; headers are more request lines, each ending in CRLF."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=seconds) as s:
        if body is None:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{headers}\r\n"
                      .encode())
        else:
            s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{headers}"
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
