"""CONNECT through a parent and the client's own credentials, end to end.

A real squid with basic_ncsa_auth, chosen by a forward rule with its Basic
login, carries curl's TLS download from nginx (a CA made here), reached as
an HTTP parent and as a parent spoken to with CONNECT; the access log
records the tunnel with status 200 and the bytes relayed both ways, counted
exactly by a relay in front of the proxy; a CONNECT that squid refuses gets
the client "noconnect" with 503. A scripted parent that records
every request head shows that the client's Proxy-Authorization, once this
proxy checked it against an access rule, never reaches the parent (a GET, a
CONNECT, and a GET through a parent reached with CONNECT), that without such
a rule it is passed on, and that a parent answering 407 twice gets one
authentication attempt."""

import os
import socket
import threading

import zvtest
from parents import (ESTABLISHED, ScriptedParent, Squid, access_records, basic, fetch,
                     forward_section, head_field, rule, squid_installed)

checks = zvtest.Checks()

# Every log category, so a leaked credential would show.
ALL_LEVELS = str(0x1FFFFFFF)
DOWNLOAD = 1024 * 1024
CLIENT = ("alice", "secret")
ROUTE = ("routeuser", "routepass")
# Nothing listens here: only a parent may answer for it.
NOWHERE = "127.0.0.1:9"


def access_alice():
    """An access section that admits this machine only with alice's login."""
    user, password = CLIENT
    return zvtest.access_section(True, allow=[zvtest.access_rule(
        ip="127.0.0.1", user=user, password=password, permissions="proxy,connect")])


def config(rules, access=None):
    sections = {"forward": forward_section(rules),
                "general": zvtest.general_connect_ports(["1-65535"])}
    if access:
        sections["access"] = access
    return zvtest.configuration(sections)


class CountingRelay:
    """Passes one client connection on to the proxy and counts the bytes of
    each direction, keeping the first ones to find where the tunnel began."""

    KEEP = 4096

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.counts = {"up": 0, "down": 0}
        self.starts = {"up": b"", "down": b""}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        with client, socket.create_connection(("127.0.0.1", self.target), timeout=20) as proxy:
            client.settimeout(20)
            up = threading.Thread(target=self.pump, args=(client, proxy, "up"))
            up.start()
            self.pump(proxy, client, "down")
            up.join(20)

    def pump(self, source, sink, direction):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                self.counts[direction] += len(chunk)
                if len(self.starts[direction]) < self.KEEP:
                    self.starts[direction] += chunk[:self.KEEP]
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def tunnel_bytes(self):
        """The bytes that went through the tunnel both ways: all but the
        CONNECT head and the established line; None when there was none."""
        self.thread.join(25)
        self.listener.close()
        head_end = self.starts["up"].find(b"\r\n\r\n")
        if head_end < 0 or not self.starts["down"].startswith(ESTABLISHED):
            return None
        return self.counts["up"] - head_end - 4 + self.counts["down"] - len(ESTABLISHED)


def tunnel_open(proxy, target, credentials=None, ask_first=False):
    """A socket whose CONNECT to target the proxy answered, and the answer's
    first bytes (the established line, or the start of what came instead).
    ask_first sends the CONNECT without credentials first, as a browser
    does, and the one with them after the proxy's 407 on the same socket."""
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    request = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
    login = f"Proxy-Authorization: {credentials}\r\n" if credentials else ""
    answer = b""
    try:
        if ask_first:
            sock.sendall(f"{request}\r\n".encode())
            challenge, _ = zvtest.head_read(sock, b"")
            if not (challenge or "").startswith("HTTP/1.1 407 "):
                return sock, (challenge or "").encode()
        sock.sendall(f"{request}{login}\r\n".encode())
        while len(answer) < len(ESTABLISHED):
            chunk = sock.recv(len(ESTABLISHED) - len(answer))
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    return sock, answer


def rest_of(sock, seconds=5):
    """What the peer sends until it closes, and whether it closed in time."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except ConnectionResetError:
        return data, True
    except OSError:
        return data, False


def tunnel_get(proxy, target, path, credentials=None, ask_first=False):
    """A GET for path sent inside a CONNECT tunnel to target; the bytes the
    client got, the established line included, and whether the proxy then
    closed the client's connection."""
    sock, answer = tunnel_open(proxy, target, credentials, ask_first)
    with sock:
        if answer == ESTABLISHED:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        rest, closed = rest_of(sock)
        return answer + rest, closed


def tunnel_record(proxy, target):
    """The words of the access-log record of the CONNECT to target."""
    line = f" CONNECT connect://{target}/ "
    zvtest.wait_until(lambda: any(line in r for r in access_records(proxy)), 5)
    found = [r.split() for r in access_records(proxy) if line in r]
    return found[0] if len(found) == 1 else found


def curl_tunnel(proxy, directory, url):
    """curl -p with alice's login fetching url through the proxy, by way of
    a relay that counts the bytes; curl's summary and the tunnel's bytes."""
    relay = CountingRelay(proxy.port)
    result = zvtest.run(["curl", "-s", "-p", "-x", f"http://127.0.0.1:{relay.port}",
                         "-U", ":".join(CLIENT), "--cacert", os.path.join(directory, "ca.pem"),
                         "-m", "15", "-o", os.devnull,
                         "-w", "%{http_code} %{http_connect} %{size_download}", url], timeout=25)
    return f"{result.stdout} {result.stderr}".strip(), relay.tunnel_bytes()


def check_squid_tunnel(squid, directory, nginx, refused_port, peer_type, host):
    """curl's tunnel through squid, which the route reaches as an HTTP parent
    (the client's CONNECT passed on) or with a CONNECT of its own; each run
    to its own host name, so squid's records tell them apart."""
    what = f"squid tunnel, {peer_type} route"
    target = f"{host}:{nginx.port}"
    who = {"http": "server", "connect": "proxy server"}[peer_type]
    route = rule("127.0.0.1", squid.port, "squiduser", "squidpass", peer_type=peer_type)
    with zvtest.Proxy(config([route], access_alice()), options=["-d", ALL_LEVELS],
                      checks=checks) as proxy:
        summary, relayed = curl_tunnel(proxy, directory, f"https://{target}/big.bin")
        checks.expect(summary == f"200 200 {DOWNLOAD}",
                      f"{what}: curl -p gets the TLS download through the parent: {summary!r}")
        checks.expect(proxy.wait_log(
            f"request: authentication required by {who} for CONNECT to {target}"),
            f"{what}: the parent's 407 is answered with the rule's login")
        record = tunnel_record(proxy, target)
        checks.expect(relayed is not None and relayed > DOWNLOAD and len(record) > 7 and
                      record[3] == "TCP_MISS/200" and record[4] == str(relayed),
                      f"{what}: one access record with status 200 and the {relayed} bytes "
                      f"relayed: {record}")
        checks.expect(len(record) > 7 and record[7].startswith(f"{CLIENT[0]}@"),
                      f"{what}: the record names the client's user: {record}")
        extended = [line for line in zvtest.read(proxy.extended_log).splitlines()
                    if f"CONNECT connect://{target}/" in line]
        checks.expect(len(extended) == 1 and f" 200 {relayed} " in extended[0],
                      f"{what}: one extended record with status 200 and the size: {extended}")
        zvtest.wait_until(lambda: squid.records("TCP_TUNNEL/200", target), 3)
        users = {words[7] for words in squid.records("TCP_TUNNEL/200", target)}
        checks.expect(users == {"squiduser"},
                      f"{what}: the parent saw the rule's user, not the client's: {users}")
        check_squid_refusal(proxy, f"{host}:{refused_port}", what)
        logs = proxy.native() + zvtest.read(proxy.access_log) + zvtest.read(proxy.extended_log)
        leaks = [secret for secret in ("squidpass", CLIENT[1], basic("squiduser", "squidpass"),
                                       basic(*CLIENT)) if secret.split()[-1] in logs]
        checks.expect(not leaks, f"{what}: no password reaches a log: {leaks}")


def check_squid_refusal(proxy, refused, what):
    data, closed = tunnel_get(proxy, refused, "/", basic(*CLIENT))
    checks.expect(closed and data.startswith(b"HTTP/1.1 503 ") and b"Connection failed" in data,
                  f"{what}, squid refuses the CONNECT: noconnect with 503, then the close, "
                  f"got {data[:80]!r} {closed}")
    record = tunnel_record(proxy, refused)
    checks.expect(len(record) > 3 and record[3].endswith("/503"),
                  f"{what}, squid refuses the CONNECT: recorded with 503: {record}")


def check_credentials_kept(route_kind):
    """An access rule checks alice's login; the parent wants the route's."""
    wanted = basic(*ROUTE)
    client = basic(*CLIENT)
    with ScriptedParent(wants=wanted) as parent, zvtest.Proxy(
            config([rule("127.0.0.1", parent.port, *ROUTE, peer_type=route_kind)],
                   access_alice()), checks=checks) as proxy:
        what = f"{route_kind} parent, client login checked here"
        status, body = fetch(proxy, f"http://{NOWHERE}/get",
                             headers=f"Proxy-Authorization: {client}\r\n")
        checks.expect(status == 200 and body == (b"parent /get\n" if route_kind == "connect"
                                                 else f"parent http://{NOWHERE}/get\n".encode()),
                      f"{what}: GET answered by the parent, got {status} {body!r}")
        if route_kind == "connect":
            expected = [("CONNECT", None), ("CONNECT", wanted), ("GET", None)]
        else:
            expected = [("GET", None), ("GET", wanted)]
            # The client answers this proxy's challenge on the same socket.
            data, closed = tunnel_get(proxy, NOWHERE, "/inner", client, ask_first=True)
            checks.expect(closed and data.startswith(ESTABLISHED) and
                          data.endswith(b"parent /inner\n"),
                          f"{what}: CONNECT, 407 here, CONNECT with the login: the tunnel "
                          f"through the parent carries a GET, then the close, "
                          f"got {data[:80]!r} {closed}")
            expected += [("CONNECT", None), ("CONNECT", wanted), ("GET", None)]
        heads = parent.received(len(expected))
        got = [(head.split(" ", 1)[0], head_field(head, "Proxy-Authorization")) for head in heads]
        checks.expect(got == expected,
                      f"{what}: the parent saw no Proxy-Authorization, then the route's: {got}")


def check_credentials_passed():
    """Without a rule that checks them, the client's credentials are for the
    parent and go on as they came."""
    wanted = basic("parentuser", "parentpass")
    with ScriptedParent(wants=wanted) as parent, zvtest.Proxy(
            config([rule("127.0.0.1", parent.port)]), checks=checks) as proxy:
        status, body = fetch(proxy, f"http://{NOWHERE}/get",
                             headers=f"Proxy-Authorization: {wanted}\r\n")
        checks.expect(status == 200 and body == f"parent http://{NOWHERE}/get\n".encode(),
                      f"client login not checked here: GET passes the parent, got {status} "
                      f"{body!r}")
        data, closed = tunnel_get(proxy, NOWHERE, "/inner", wanted)
        checks.expect(closed and data.startswith(ESTABLISHED) and
                      data.endswith(b"parent /inner\n"),
                      f"client login not checked here: CONNECT passes the parent, "
                      f"got {data[:80]!r} {closed}")
        got = [(head.split(" ", 1)[0], head_field(head, "Proxy-Authorization"))
               for head in parent.received(3)]
        checks.expect(got == [("GET", wanted), ("CONNECT", wanted), ("GET", None)],
                      f"client login not checked here: the parent got it first time: {got}")


def check_parent_refusals():
    for refuse, count in (("challenge", 2), ("connect", 1)):
        with ScriptedParent(refuse=refuse) as parent, zvtest.Proxy(
                config([rule("127.0.0.1", parent.port, *ROUTE)]), checks=checks) as proxy:
            data, closed = tunnel_get(proxy, NOWHERE, "/")
            checks.expect(closed and data.startswith(b"HTTP/1.1 503 ") and
                          b"Connection failed" in data,
                          f"parent answers {refuse}: noconnect with 503, then the close, "
                          f"got {data[:80]!r} {closed}")
            # A parent records each head before it answers.
            heads = parent.received()
            checks.expect(len(heads) == count and all(h.startswith("CONNECT ") for h in heads),
                          f"parent answers {refuse}: {count} CONNECT heads, got {heads}")
            record = tunnel_record(proxy, NOWHERE)
            checks.expect(len(record) > 3 and record[3].endswith("/503"),
                          f"parent answers {refuse}: recorded with 503: {record}")


def main():
    if not squid_installed(checks):
        checks.finish()
    refused_port = zvtest.free_port()
    squid = Squid("127.0.0.1", "basic", rules=f"acl refused port {refused_port}\n"
                                               "http_access deny CONNECT refused\n")
    with zvtest.TempDir() as directory:
        zvtest.certificates(directory)
        nginx = zvtest.Nginx(directory, {"big.bin": os.urandom(DOWNLOAD)},
                             tls=(f"{directory}/server.pem", f"{directory}/server.key"))
        try:
            checks.expect(squid.start(), "the Basic squid starts")
            if not checks.failures:
                check_squid_tunnel(squid, directory, nginx, refused_port, "http", "localhost")
                check_squid_tunnel(squid, directory, nginx, refused_port, "connect", "127.0.0.1")
        finally:
            squid.close()
            nginx.stop()
    check_credentials_kept("http")
    check_credentials_kept("connect")
    check_credentials_passed()
    check_parent_refusals()
    checks.finish()


main()
