"""CONNECT tunnels end to end: curl through the proxy to an nginx TLS origin
whose certificate a test CA signed; a tunnel carrying 10 MiB each way at
once, with its exact "200 Connection Established" line and its access-log
record (status 200, the bytes of both directions); a port outside the
CONNECT ports refused with its page and log line; an unreachable host
answered with 503."""

import os
import socket
import threading
import time

import zvtest

checks = zvtest.Checks()

MIB10 = 10 * 1024 * 1024
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def pump(sock, total, results, key):
    """Sends total bytes of a pattern, then ends the sending direction."""
    block = bytes(range(256)) * 256
    sent = 0
    try:
        while sent < total:
            sent += sock.send(block[:min(len(block), total - sent)])
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    results[key] = sent


def drain(sock, results, key, seconds=20):
    """Reads until the end of the stream; the count."""
    got = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass
    results[key] = got


class BothWays:
    """A peer that, on its one connection, sends 10 MiB while it reads what
    comes until the end."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.results = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(20)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(20)
            sender = threading.Thread(target=pump, args=(conn, MIB10, self.results, "sent"))
            sender.start()
            drain(conn, self.results, "received")
            sender.join(20)

    def close(self):
        self.thread.join(25)
        self.listener.close()


def connect_through(proxy, host_port):
    """A client socket whose CONNECT the proxy answered; the answer's first
    bytes (at most the length of the established line)."""
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    sock.sendall(f"CONNECT {host_port} HTTP/1.1\r\nHost: {host_port}\r\n\r\n".encode())
    answer = b""
    while len(answer) < len(ESTABLISHED):
        chunk = sock.recv(len(ESTABLISHED) - len(answer))
        if not chunk:
            break
        answer += chunk
    return sock, answer


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def check_both_ways(proxy):
    peer = BothWays()
    target = f"127.0.0.1:{peer.port}"
    start = time.monotonic()
    sock, answer = connect_through(proxy, target)
    checks.expect(answer == ESTABLISHED, f"the exact established line first, got {answer!r}")
    results = {}
    with sock:
        sender = threading.Thread(target=pump, args=(sock, MIB10, results, "sent"))
        sender.start()
        drain(sock, results, "received")
        sender.join(20)
    peer.close()
    elapsed = time.monotonic() - start
    checks.expect(results.get("received") == MIB10 and peer.results.get("received") == MIB10,
                  f"10 MiB each way: client got {results.get('received')}, "
                  f"peer got {peer.results.get('received')}")
    checks.expect(elapsed < 10, f"both ways within seconds, took {elapsed:.1f} s")
    checks.expect(proxy.wait_log(f"request: CONNECT {target}"), "the CONNECT is logged")
    line = f" CONNECT connect://{target}/ "
    zvtest.wait_until(lambda: any(line in r for r in records(proxy.access_log)), 5)
    found = [r for r in records(proxy.access_log) if line in r]
    fields = found[0].split() if found else []
    checks.expect(len(fields) > 4 and fields[3] == "TCP_MISS/200" and
                  fields[4] == str(2 * MIB10),
                  f"the record has status 200 and the bytes of both ways: {found}")
    # The extended record is written after the access record.
    zvtest.wait_until(lambda: any(f"CONNECT connect://{target}/" in r
                                  for r in records(proxy.extended_log)), 5)
    extended = [r for r in records(proxy.extended_log) if f"CONNECT connect://{target}/" in r]
    checks.expect(len(extended) == 1 and f" 200 {2 * MIB10} " in extended[0],
                  f"one extended record with status 200 and the size: {extended}")


def check_curl_tls(proxy, directory, nginx):
    result = zvtest.run(["curl", "-s", "-p", "-x", f"http://127.0.0.1:{proxy.port}",
                         "--cacert", os.path.join(directory, "ca.pem"), "-m", "10",
                         "-w", "\n%{http_code} %{http_connect}",
                         f"https://localhost:{nginx.port}/index.html"])
    checks.expect(result.stdout == "hello\n\n200 200",
                  f"curl -p through the tunnel gets the TLS page: {result.stdout!r} "
                  f"{result.stderr!r}")


def check_refusals(proxy, open_port):
    sock, answer = connect_through(proxy, "127.0.0.1:8")
    with sock:
        sock.settimeout(5)
        rest = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            pass
    data = answer + rest
    checks.expect(data.startswith(b"HTTP/1.1 404 Not Found\r\n") and b"Access denied" in data,
                  f"a port outside the CONNECT ports: 404 and the access page, got {data[:80]!r}")
    checks.expect(proxy.wait_log(
        "security: [IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8"),
        "the refused port is logged")

    sock, answer = connect_through(proxy, f"127.0.0.1:{open_port}")
    with sock:
        checks.expect(answer.startswith(b"HTTP/1.1 503 "),
                      f"nothing listening: 503, got {answer!r}")


with zvtest.TempDir() as directory:
    zvtest.certificates(directory)
    nginx = zvtest.Nginx(directory, {"index.html": "hello\n"},
                         tls=(f"{directory}/server.pem", f"{directory}/server.key"))
    # A port nothing listens on.
    unused = zvtest.free_port()
    try:
        # Peers take fresh ports: every port above 1023 may be asked for,
        # the ports below stay refused as the example's 443-only rule does.
        config = zvtest.configuration({"general": zvtest.general_connect_ports(["1024-65535"])})
        with zvtest.Proxy(config, checks=checks) as proxy:
            check_curl_tls(proxy, directory, nginx)
            check_both_ways(proxy)
            check_refusals(proxy, unused)
    finally:
        nginx.stop()
checks.finish()
