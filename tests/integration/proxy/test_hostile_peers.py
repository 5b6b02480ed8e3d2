"""Peers that never finish, through the real daemon with short time-outs: an
origin that sends interim answers without end, a client that stops reading a
body that never ends, and an origin that answers an upload before it has the
body (closing, or staying open without reading), directly and through a
parent. Each must free its worker within the time-outs and leave one record."""

import select
import socket
import threading
import time

import zvtest

checks = zvtest.Checks()

CTIMEOUT = 2
TIMEOUT = 3
# What the daemon may take past a time-out: scheduling and the log writer.
MARGIN = 1.5
UPLOAD = 20 * 1024 * 1024


def general_section():
    return (zvtest.example_section("general")
            .replace("<ctimeout>30</ctimeout>", f"<ctimeout>{CTIMEOUT}</ctimeout>")
            .replace("<timeout>60</timeout>", f"<timeout>{TIMEOUT}</timeout>"))


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def record_counts(proxy):
    return len(records(proxy.access_log)), len(records(proxy.extended_log))


def status_line(data):
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


class Origin:
    """A listener whose every connection runs behave(conn) in a thread once
    the request head has come; it notes when the proxy closed a connection."""

    def __init__(self, behave):
        self.behave = behave
        self.closed_at = []
        self.stopping = False
        self.listener = zvtest.Listener(self.connection)
        self.port = self.listener.port

    def connection(self, conn):
        conn.settimeout(1)
        with conn:
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                self.behave(self, conn)
            except OSError:
                pass
            self.closed_at.append(time.monotonic())

    def stop(self):
        self.stopping = True
        self.listener.close()


def interim_flood(interval):
    def behave(origin, conn):
        deadline = time.monotonic() + 20
        while not origin.stopping and time.monotonic() < deadline:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            # Readable now means the proxy closed.
            if select.select([conn], [], [], interval)[0] and conn.recv(1) == b"":
                return
    return behave


def check_interim_flood(proxy):
    # interval, status, what bounds the wait
    cases = [(0.05, "HTTP/1.1 400 Bad Request", "the interim cap"),
             (0.4, "HTTP/1.1 503 Connection Failed", "the head time-out")]
    for interval, status, bound in cases:
        origin = Origin(interim_flood(interval))
        before = record_counts(proxy)
        start = time.monotonic()
        data, closed = zvtest.exchange(
            proxy.port, f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: x\r\n\r\n"
            .encode(), seconds=TIMEOUT + 10, done=lambda d: b"\r\n\r\n" in d)
        took = time.monotonic() - start
        what = f"100 Continue every {interval} s"
        checks.expect(status_line(data) == status,
                      f"{what}: {status} ({bound}), got {status_line(data)!r}")
        checks.expect(took < TIMEOUT + MARGIN, f"{what}: answered in {took:.1f} s")
        checks.expect(zvtest.wait_until(lambda: origin.closed_at, 3) and
                      origin.closed_at[0] - start < TIMEOUT + MARGIN,
                      f"{what}: the server connection is closed, not pooled")
        zvtest.wait_until(lambda: record_counts(proxy)[0] > before[0], 3)
        after = record_counts(proxy)
        checks.expect(after == (before[0] + 1, before[1] + 1),
                      f"{what}: one access and one extended record, got {before} -> {after}")
        origin.stop()


def endless_body(origin, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    block = b"x" * 65536
    deadline = time.monotonic() + 30
    while not origin.stopping and time.monotonic() < deadline:
        try:
            conn.sendall(block)
        except socket.timeout:
            continue


def check_client_that_stops_reading(proxy):
    origin = Origin(endless_body)
    disconnects = proxy.native().count(" disconnected after making ")
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", proxy.port))
    start = time.monotonic()
    client.sendall(f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    freed = zvtest.wait_until(
        lambda: proxy.native().count(" disconnected after making ") > disconnects,
        CTIMEOUT + 10)
    took = time.monotonic() - start
    checks.expect(freed and took < CTIMEOUT + MARGIN,
                  f"a client that stops reading is let go within ctimeout, took {took:.1f} s")
    client.close()
    origin.stop()


def early_answer(stays_open):
    def behave(origin, conn):
        conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: 9\r\nConnection: close\r\n\r\ntoo large")
        if stays_open:
            # Reads nothing more until the test ends.
            while not origin.stopping:
                time.sleep(0.05)
    return behave


def upload(port, url, size=UPLOAD, lines=""):
    """A POST through the proxy, its body sent by a thread while the answer
    is read; the answer, whether the proxy closed, the seconds taken."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        start = time.monotonic()
        s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n{lines}\r\n"
                  .encode())

        def send_body():
            try:
                s.sendall(b"u" * size)
            except OSError:
                pass
        sender = threading.Thread(target=send_body, daemon=True)
        sender.start()
        data = b""
        closed = False
        while time.monotonic() - start < 10:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
        took = time.monotonic() - start
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join(5)
        return data, closed, took


def check_early_answers(proxy, route):
    # streamed (20 MiB) or held (3 MiB, below the 4M upload buffer), origin stays open
    cases = [(UPLOAD, False), (UPLOAD, True), (3 * 1024 * 1024, True)]
    for size, stays_open in cases:
        origin = Origin(early_answer(stays_open))
        what = (f"413 to a {size >> 20} MiB upload{route}, the origin "
                f"{'staying open' if stays_open else 'closing'}")
        before = record_counts(proxy)
        # A held body was read whole: only the client's own close ends it.
        lines = "" if size == UPLOAD else "Connection: close\r\n"
        data, closed, took = upload(proxy.port, f"http://127.0.0.1:{origin.port}/up", size, lines)
        head = data.split(b"\r\n\r\n", 1)[0]
        checks.expect(status_line(data).startswith("HTTP/1.1 413 "),
                      f"{what}: the client reads the 413, got {data[:80]!r}")
        checks.expect(data.endswith(b"too large"), f"{what}: with its body")
        checks.expect(b"\r\nConnection: close" in head and closed,
                      f"{what}: the head says close and the connection closes")
        checks.expect(took < CTIMEOUT + MARGIN, f"{what}: over in {took:.1f} s")
        zvtest.wait_until(lambda: record_counts(proxy)[0] > before[0], 3)
        new = records(proxy.access_log)[before[0]:]
        checks.expect(len(new) == 1 and "/413 " in new[0],
                      f"{what}: one access record with the origin's status, got {new!r}")
        origin.stop()
    # A server that closes with no answer while the body streams.
    origin = Origin(lambda origin, conn: None)
    data, closed, _ = upload(proxy.port, f"http://127.0.0.1:{origin.port}/up")
    checks.expect(status_line(data) == "HTTP/1.1 503 Connection Failed" and closed,
                  f"a server that closes during an upload{route}: 503, got {data[:60]!r}")
    origin.stop()


sections = {"general": general_section()}
with zvtest.Proxy(zvtest.configuration(sections), checks=checks) as proxy:
    check_interim_flood(proxy)
    check_client_that_stops_reading(proxy)
    check_early_answers(proxy, "")

# A parent proxy is spoken to like an origin: the Python origin serves as one.
parent = Origin(early_answer(False))
forward = f"""<forward>
    <enabled>true</enabled><carp>false</carp><carp_modulo>0</carp_modulo>
    <rule>
      <enabled>true</enabled><comment></comment><profiles></profiles>
      <host>127.0.0.1</host><user></user><password></password><domain></domain>
      <port>{parent.port}</port><icp_kind>none</icp_kind><icp_port>3130</icp_port>
      <peer_type>http</peer_type><protocols>http</protocols>
    </rule>
  </forward>"""
with zvtest.Proxy(zvtest.configuration({**sections, "forward": forward}), checks=checks) as proxy:
    before = record_counts(proxy)
    data, closed, took = upload(proxy.port, "http://origin.test/up")
    checks.expect(status_line(data).startswith("HTTP/1.1 413 ") and data.endswith(b"too large")
                  and closed, f"413 to an upload through a parent: delivered, got {data[:80]!r}")
    zvtest.wait_until(lambda: record_counts(proxy)[0] > before[0], 3)
    checks.expect(any("/413 " in r for r in records(proxy.access_log)[before[0]:]),
                  "413 through a parent: logged with the parent's status")
parent.stop()
checks.finish()
