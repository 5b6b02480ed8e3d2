"""SOCKS routes end to end: forward rules send plain HTTP and CONNECT tunnels
through real SOCKS servers on loopback (microsocks for SOCKS 5 without and
with a user and password, dante for SOCKS 4) to nginx origins that log the
address each connection came from, so the route shows; a second request
takes the pooled connection, and the "https" command speaks TLS over the
SOCKS path. Refusals (a wrong password, no credentials for a server that
asks, a destination dante's rules block), a server that is down and one that
stays silent are answered with the "Connection failed" page and 503 within
the time-out, never as a success, with the server's reply code in the log;
the SOCKS password reaches no log."""

import os
import socket
import subprocess
import threading
import time

import zvtest
from parents import forward, rule

checks = zvtest.Checks()

MICROSOCKS = "/usr/bin/microsocks"
DANTED = "/usr/sbin/danted"
# Every log category, so a leaked password would show.
ALL_LEVELS = str(0x1FFFFFFF)
# The general time-outs of these runs, in seconds: a silent server fails by
# then; SLACK is what a loaded machine may add.
TIMEOUT = 3
SLACK = 7
# microsocks listens here and connects out from here, dante likewise on its
# own address; dante refuses every destination on the blocked one.
MICROSOCKS_HOST = "127.0.0.2"
DANTE_HOST = "127.0.0.3"
BLOCKED_HOST = "127.0.0.4"
USER = "suser"
PASSWORD = "s0cks-Secret"
WRONG_PASSWORD = "wr0ng-Secret"
PLAIN_BODY = "through socks\n"
TLS_BODY = "hello\n"


class SocksServer:
    """A SOCKS server run in the foreground, listening on address:port."""

    def __init__(self, command, address, port):
        self.address = address
        self.port = port
        self.foreground = zvtest.Foreground(command, stderr=subprocess.DEVNULL)
        self.ready = zvtest.wait_until(lambda: zvtest.listening(port, address), 10)

    def stop(self):
        self.foreground.stop()


def microsocks(*login):
    port = zvtest.free_port()
    return SocksServer([MICROSOCKS, "-i", MICROSOCKS_HOST, "-p", str(port), "-b", MICROSOCKS_HOST,
                        *login], MICROSOCKS_HOST, port)


def dante(directory):
    port = zvtest.free_port()
    conf = zvtest.write(os.path.join(directory, "sockd.conf"), f"""
logoutput: {directory}/sockd.log
internal: {DANTE_HOST} port = {port}
external: {DANTE_HOST}
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks block {{ from: 0.0.0.0/0 to: {BLOCKED_HOST}/32 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }}
""")
    return SocksServer([DANTED, "-f", conf, "-p", os.path.join(directory, "sockd.pid")],
                       DANTE_HOST, port)


class Silent:
    """Accepts connections and never answers on them until closed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            while True:
                self.held.append(self.listener.accept()[0])
        except OSError:
            pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        for conn in self.held:
            conn.close()


class Origins:
    """An nginx origin in plain HTTP and one with TLS (a test CA signed its
    certificate), both logging the address each request came from and the
    number of its connection."""

    LOG_FORMAT = '$remote_addr $connection "$request"'

    def __init__(self, directory):
        os.chmod(directory, 0o755)  # nginx's workers run as another user
        zvtest.certificates(directory)
        self.ca = os.path.join(directory, "ca.pem")
        # The daemon's TLS library trusts the test CA through this.
        os.environ["SSL_CERT_FILE"] = self.ca
        tls = (os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
        self.plain = zvtest.Nginx(self.subdir(directory, "plain"), {"a.txt": PLAIN_BODY},
                                  log_format=self.LOG_FORMAT)
        self.tls = zvtest.Nginx(self.subdir(directory, "tls"), {"index.html": TLS_BODY},
                                tls=tls, log_format=self.LOG_FORMAT)

    @staticmethod
    def subdir(directory, name):
        path = os.path.join(directory, name)
        os.makedirs(path)
        return path

    def stop(self):
        self.plain.stop()
        self.tls.stop()


def configuration(socks_rule):
    """One SOCKS rule, short time-outs, CONNECT allowed to the ports the
    origins take, and URL commands allowed."""
    general = zvtest.example_section("general")
    for old, new in (("<connect_ports>443</connect_ports>",
                      "<connect_ports>443,1024-65535</connect_ports>"),
                     ("<ctimeout>30</ctimeout>", f"<ctimeout>{TIMEOUT}</ctimeout>"),
                     ("<timeout>60</timeout>", f"<timeout>{TIMEOUT}</timeout>")):
        general = general.replace(old, new)
    access = zvtest.example_section("access").replace(
        "<permissions>interface,proxy,connect</permissions>",
        "<permissions>interface,proxy,connect,urlcommands</permissions>")
    return forward([socks_rule], sections={"general": general, "access": access})


def daemon(socks_rule):
    return zvtest.Proxy(configuration(socks_rule), options=["-d", ALL_LEVELS], checks=checks)


def curl(proxy, *arguments):
    """curl's output through the proxy with the status codes appended."""
    return zvtest.run(["curl", "-s", "-m", str(TIMEOUT + SLACK), "-x",
                       f"http://127.0.0.1:{proxy.port}", "-w", "\n%{http_code} %{http_connect}",
                       *arguments], timeout=30).stdout


def access_record(proxy, url):
    """The cache code and status, and the hierarchy and peer, of the access
    record of url once written; (None, None) when there is none."""
    def found():
        return [(words[3], words[8])
                for words in map(str.split, zvtest.read(proxy.access_log).splitlines())
                if len(words) > 8 and words[6] == url]
    zvtest.wait_until(found, 5)
    records = found()
    return records[0] if records else (None, None)


def came_from(nginx, path):
    """The address and nginx's connection number of the request of path."""
    lines = nginx.requests(path, expected=1)
    return tuple(lines[0].split()[:2]) if lines else (None, None)


class Route:
    """What a SOCKS route must show: the address the origins see the SOCKS
    server connect from, and the hierarchy and peer of the access records."""

    def __init__(self, name, outgoing, peer):
        self.name = name
        self.outgoing = outgoing
        self.peer = peer


def check_plain(proxy, origins, route):
    def get(path):
        output = curl(proxy, f"http://127.0.0.1:{origins.plain.port}{path}")
        checks.expect(output == f"{PLAIN_BODY}\n200 000",
                      f"{route.name}, plain HTTP: 200 with the origin's body, got {output!r}")

    # Two requests: the second takes the first's server connection from the
    # pool, its path through the SOCKS server still open. The client may
    # have its answer before the connection is pooled.
    paths = [f"/a.txt?{route.name}-{i}" for i in (1, 2)]
    get(paths[0])
    checks.expect(proxy.wait_log(f"Connection Pool: added: http://:*@127.0.0.1:"
                                 f"{origins.plain.port} ", 5),
                  f"{route.name}, plain HTTP: the server connection is pooled")
    get(paths[1])
    seen = [came_from(origins.plain, path) for path in paths]
    checks.expect(seen[0][0] == route.outgoing,
                  f"{route.name}, plain HTTP: the origin saw the SOCKS server's address "
                  f"{route.outgoing}, got {seen[0][0]}")
    checks.expect(seen[0] == seen[1],
                  f"{route.name}, plain HTTP: the second request reused the connection: {seen}")
    peer = access_record(proxy, f"http://127.0.0.1:{origins.plain.port}{paths[0]}")[1]
    checks.expect(peer == route.peer,
                  f"{route.name}, plain HTTP: the access record names {route.peer}, got {peer}")


def check_tunnel(proxy, origins, route):
    path = f"/index.html?{route.name}"
    output = curl(proxy, "-p", "--cacert", origins.ca,
                  f"https://127.0.0.1:{origins.tls.port}{path}")
    checks.expect(output == f"{TLS_BODY}\n200 200",
                  f"{route.name}, CONNECT: the TLS page through the tunnel, got {output!r}")
    address = came_from(origins.tls, path)[0]
    checks.expect(address == route.outgoing,
                  f"{route.name}, CONNECT: the origin saw {route.outgoing}, got {address}")
    peer = access_record(proxy, f"connect://127.0.0.1:{origins.tls.port}/")[1]
    checks.expect(peer == route.peer,
                  f"{route.name}, CONNECT: the access record names {route.peer}, got {peer}")


def check_https_command(proxy, origins, route):
    """The proxy itself speaks TLS to the origin through the SOCKS path,
    checking the origin's certificate."""
    path = f"/index.html?{route.name}-https"
    output = curl(proxy, f"http://xx--https.127.0.0.1:{origins.tls.port}{path}")
    checks.expect(output == f"{TLS_BODY}\n200 000",
                  f"{route.name}, \"https\" command: the TLS page, got {output!r}")
    address = came_from(origins.tls, path)[0]
    checks.expect(address == route.outgoing,
                  f"{route.name}, \"https\" command: the origin saw {route.outgoing}, "
                  f"got {address}")


def check_route(origins, socks_rule, route):
    with daemon(socks_rule) as proxy:
        check_plain(proxy, origins, route)
        check_tunnel(proxy, origins, route)
        check_https_command(proxy, origins, route)
        password_unlogged(proxy, route.name)


def password_unlogged(proxy, name):
    logs = proxy.native() + zvtest.read(proxy.access_log) + zvtest.read(proxy.extended_log)
    checks.expect(PASSWORD not in logs and WRONG_PASSWORD not in logs,
                  f"{name}: the SOCKS password reaches no log")


def ask(proxy, head):
    """The proxy's answer to a raw request head, and the seconds it took."""
    start = time.monotonic()
    answer, _ = zvtest.exchange(proxy.port, head.encode(), seconds=TIMEOUT + SLACK + 5,
                                done=lambda data: b"</html>" in data)
    return answer, time.monotonic() - start


def check_refused(origins, name, socks_rule, target_host, logged=()):
    """Plain HTTP and CONNECT to target_host through the rule both get the
    "Connection failed" page with 503 within the time-out; logged lines show
    why."""
    url = f"http://{target_host}:{origins.plain.port}/a.txt"
    tunnel = f"{target_host}:{origins.tls.port}"
    asked = {"plain HTTP": (f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", url),
             "CONNECT": (f"CONNECT {tunnel} HTTP/1.1\r\nHost: {tunnel}\r\n\r\n",
                         f"connect://{tunnel}/")}
    with daemon(socks_rule) as proxy:
        for kind, (head, logged_url) in asked.items():
            answer, seconds = ask(proxy, head)
            checks.expect(answer.startswith(b"HTTP/1.1 503 ") and b"Connection failed" in answer,
                          f"{name}, {kind}: 503 with the \"Connection failed\" page, "
                          f"got {answer[:60]!r}")
            checks.expect(seconds < TIMEOUT + SLACK,
                          f"{name}, {kind}: answered within the time-out, took {seconds:.1f} s")
            status = access_record(proxy, logged_url)[0]
            checks.expect(status is not None and status.endswith("/503"),
                          f"{name}, {kind}: the access record has 503, got {status}")
        for line in logged:
            checks.expect(proxy.wait_log(line, 2), f"{name}: the log has \"{line}\"")
        password_unlogged(proxy, name)


def check_all(origins, servers, silent_port):
    open_port, login_port = servers["open"].port, servers["login"].port
    dante_port = servers["dante"].port
    # SOCKS 5 logs the request's host as a direct peer, SOCKS 4 the server.
    check_route(origins, rule(MICROSOCKS_HOST, open_port, peer_type="socks5"),
                Route("socks5", MICROSOCKS_HOST, "DIRECT/127.0.0.1"))
    check_route(origins, rule(MICROSOCKS_HOST, login_port, USER, PASSWORD, peer_type="socks5"),
                Route("socks5-login", MICROSOCKS_HOST, "DIRECT/127.0.0.1"))
    check_route(origins, rule(DANTE_HOST, dante_port, peer_type="socks4"),
                Route("socks4", DANTE_HOST, f"DEFAULT_PARENT/{DANTE_HOST}"))

    check_refused(origins, "socks5, wrong password",
                  rule(MICROSOCKS_HOST, login_port, USER, WRONG_PASSWORD, peer_type="socks5"),
                  "127.0.0.1", ["network: socks5 server refused the login: status 2",
                                "network: connection to socks5 server failed"])
    check_refused(origins, "socks5, no credentials for a server that asks",
                  rule(MICROSOCKS_HOST, login_port, peer_type="socks5"), "127.0.0.1",
                  ["network: socks5 server asks for a user and password; none given"])
    check_refused(origins, "socks4, destination refused",
                  rule(DANTE_HOST, dante_port, peer_type="socks4"), BLOCKED_HOST,
                  [f"network: socks4 server refused {BLOCKED_HOST}:{origins.plain.port}: status 91",
                   f"network: socks4 server refused {BLOCKED_HOST}:{origins.tls.port}: status 91",
                   "network: connection to socks4 server failed"])
    check_refused(origins, "socks5, destination refused",
                  rule(DANTE_HOST, dante_port, peer_type="socks5"), BLOCKED_HOST,
                  [f"network: socks5 server refused {BLOCKED_HOST}:{origins.plain.port}: reply 2",
                   "network: connection to socks5 server failed"])
    down = zvtest.free_port()
    check_refused(origins, "socks5, server down", rule("127.0.0.1", down, peer_type="socks5"),
                  "127.0.0.1")
    check_refused(origins, "socks4, server silent", rule("127.0.0.1", silent_port,
                                                         peer_type="socks4"), "127.0.0.1",
                  ["network: connection to socks4 server failed"])
    check_refused(origins, "socks5, server silent", rule("127.0.0.1", silent_port,
                                                         peer_type="socks5"), "127.0.0.1",
                  ["network: connection to socks5 server failed"])


def main():
    for path in (MICROSOCKS, DANTED):
        checks.expect(os.access(path, os.X_OK), f"{path} is installed (scripts/setup.sh)")
    if checks.failures:
        checks.finish()
    with zvtest.TempDir() as directory:
        origins = Origins(directory)
        servers = {"open": microsocks(), "login": microsocks("-u", USER, "-P", PASSWORD),
                   "dante": dante(directory)}
        silent = Silent()
        try:
            for key, server in servers.items():
                checks.expect(server.ready, f"the SOCKS server {key} listens")
            if not checks.failures:
                check_all(origins, servers, silent.port)
        finally:
            silent.stop()
            for server in servers.values():
                server.stop()
            origins.stop()
    checks.finish()


main()
