"""The request pipeline end to end: malformed and refused requests answered
(or closed) with their pages, status lines, native log lines and one record
of each kind; then, through an nginx origin and a recording Python origin,
GET and POST, keep-alive and pipelined requests, HTTP/1.0 and 1.1 clients and
chunked uploads up to their cap; a server that said close is not pooled.
The origin part needs the HTTP handler and is skipped in a
tree that does not have it yet."""

import re
import socket
import threading
import time

import zvtest

checks = zvtest.Checks()


def status_line(data):
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


def head(data):
    return data.split(b"\r\n\r\n", 1)[0].decode(errors="replace") + "\r\n"


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def check_refusals(proxy):
    port = proxy.port
    data, closed = zvtest.exchange(port, b"GET\r\n\r\n")
    checks.expect(data == b"" and closed, f"no request: closed without answer, got {data[:60]!r}")
    checks.expect(proxy.wait_log("warning: request: invalid header recieved from 127.0.0.1"),
                  "no request: \"invalid header recieved\" logged")

    start = time.monotonic()
    data, closed = zvtest.exchange(
        port, b"GET http://a.test/ HTTP/1.1\r\nX: " + b"a" * 20480 + b"\r\n\r\n")
    checks.expect(data == b"" and closed and time.monotonic() - start < 5,
                  "a 20 KiB head: closed at once without answer")

    # The server of an unknown scheme is reached before the scheme is refused.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    foo = f"GET foo://127.0.0.1:{listener.getsockname()[1]}/ HTTP/1.0\r\n\r\n".encode()
    cases = [
        # request, status line, page text, native log line
        (b"POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request", b"", "request: invalid header recieved from 127.0.0.1"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found",
         b"Access denied",
         "security: Blocked Security Breach: 127.0.0.1 attempted an unacceptable protocol"),
        (foo, "HTTP/1.1 200 OK",
         b"Protocol not implemented", "security: [IP:127.0.0.1] Breach: protocol: foo"),
    ]
    for request, status, page, line in cases:
        before = (len(records(proxy.access_log)), len(records(proxy.extended_log)))
        data, closed = zvtest.exchange(port, request)
        what = request.split(b"\r\n", 1)[0].decode()
        checks.expect(status_line(data) == status, f"{what}: {status}, got {status_line(data)!r}")
        checks.expect(page in data, f"{what}: the page holds {page!r}")
        checks.expect("\r\nConnection: close\r\n" in head(data) and closed,
                      f"{what}: the head says close and the connection closes")
        checks.expect(proxy.wait_log(line), f"{what}: {line!r} logged")
        zvtest.wait_until(lambda: len(records(proxy.access_log)) > before[0], 5)
        after = (len(records(proxy.access_log)), len(records(proxy.extended_log)))
        checks.expect(after == (before[0] + 1, before[1] + 1),
                      f"{what}: one access and one extended record, got {before} -> {after}")
    listener.close()


def check_keepalive(proxy):
    """Pipelined requests to a closed port: each answered 503 in order on one
    connection, which only the last request closes."""
    request = b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
    data, closed = zvtest.exchange(proxy.port, request + b"\r\n" + request +
                            b"Connection: close\r\n\r\n")
    answers = data.split(b"HTTP/1.1 503 ")
    checks.expect(len(answers) == 3, f"two pipelined requests: two 503 answers, got {data[:200]!r}")
    if len(answers) == 3:
        checks.expect(b"\r\nConnection: keep-alive\r\n" in answers[1].split(b"\r\n\r\n")[0],
                      "the first answer keeps the connection")
        checks.expect(b"\r\nConnection: close\r\n" in answers[2].split(b"\r\n\r\n")[0],
                      "the second answer says close")
    checks.expect(closed, "the connection closes after the second answer")
    checks.expect(proxy.wait_log("network: 127.0.0.1 disconnected after making 2 requests"),
                  "both requests served on one connection")


class RecordingOrigin:
    """An origin that keeps every request it receives as (head, body), framed
    by Content-Length, and answers each with "ok" and keep-alive."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn):
        conn.settimeout(10)
        pending = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in pending:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    pending += chunk
                head_text, pending = pending.split(b"\r\n\r\n", 1)
                match = re.search(rb"(?im)^content-length: *(\d+)", head_text)
                length = int(match.group(1)) if match else 0
                while len(pending) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                body, pending = pending[:length], pending[length:]
                with self.lock:
                    self.received.append((head_text.decode(errors="replace"), body))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def close(self):
        self.listener.close()


def check_through_origins(proxy, directory):
    port = proxy.port
    nginx = zvtest.Nginx(directory, {"index.html": "hello\n"})
    origin = RecordingOrigin()
    try:
        url = f"http://127.0.0.1:{nginx.port}/index.html".encode()
        data, _ = zvtest.exchange(port, b"GET " + url + b" HTTP/1.1\r\nHost: x\r\n\r\nGET " + url +
                           b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answers = data.count(b"HTTP/1.1 200 OK")
        checks.expect(answers == 2, f"two pipelined GETs: two answers, got {answers}")
        checks.expect(data.count(b"hello\n") == 2, "pipelined GETs: both bodies")
        last_head = data.rsplit(b"HTTP/1.1 200 OK", 1)[-1].split(b"\r\n\r\n", 1)[0]
        checks.expect(b"\r\nConnection: close" in last_head, "the second answer says close")

        data, closed = zvtest.exchange(port, b"GET " + url + b" HTTP/1.0\r\n\r\n")
        checks.expect(status_line(data) == "HTTP/1.1 200 OK" and data.endswith(b"hello\n"),
                      "an HTTP/1.0 client gets the page")
        checks.expect("\r\nConnection: close\r\n" in head(data) and closed,
                      "an HTTP/1.0 client: the head says close and the connection closes")

        target = f"http://127.0.0.1:{origin.port}/up".encode()
        data, _ = zvtest.exchange(port, b"POST " + target + b" HTTP/1.1\r\nHost: x\r\n"
                           b"Content-Length: 5\r\nConnection: close\r\n\r\nhello")
        checks.expect(status_line(data) == "HTTP/1.1 200 OK", "a POST is answered")
        data, _ = zvtest.exchange(port, b"POST " + target + b" HTTP/1.1\r\nHost: x\r\n"
                           b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        checks.expect(status_line(data) == "HTTP/1.1 200 OK", "a chunked POST is answered")
        zvtest.wait_until(lambda: len(origin.received) == 2, 5)
        with origin.lock:
            received = list(origin.received)
        bodies = [body for _, body in received]
        checks.expect(bodies == [b"hello", b"hello world"],
                      f"both bodies reach the origin whole, de-chunked: {bodies!r}")
        heads = [h.lower() for h, _ in received]
        checks.expect(len(heads) == 2 and "content-length: 11" in heads[1] and
                      "transfer-encoding" not in heads[1],
                      "the de-chunked body goes with its Content-Length only")
        records_now = records(proxy.access_log)
        checks.expect(any(f" GET http://127.0.0.1:{nginx.port}/index.html " in r
                          for r in records_now), "the GETs are in the access log")
    finally:
        origin.close()
        nginx.stop()


def chunked(body, size=65536):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                    for i in range(0, len(body), size)) + b"0\r\n\r\n"


def check_chunked_upload_cap(proxy):
    """The cap of a chunked upload is the larger of the upload buffer (4M in
    the example) and 1 MiB: exactly that much passes, one byte more does not."""
    cap = 4 * 1024 * 1024
    origin = RecordingOrigin()
    try:
        target = f"http://127.0.0.1:{origin.port}/cap".encode()
        head = (b"POST " + target + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                b"Connection: close\r\n\r\n")
        data, _ = zvtest.exchange(proxy.port, head + chunked(b"c" * cap), seconds=10)
        checks.expect(status_line(data) == "HTTP/1.1 200 OK", "a chunked POST of the cap passes")
        zvtest.wait_until(lambda: origin.received, 5)
        with origin.lock:
            received = list(origin.received)
        checks.expect(len(received) == 1 and f"content-length: {cap}" in received[0][0].lower()
                      and len(received[0][1]) == cap,
                      "the origin gets the cap's bytes with their Content-Length")
        data, closed = zvtest.exchange(proxy.port, head + chunked(b"c" * cap + b"x"), seconds=10)
        checks.expect(status_line(data) == "HTTP/1.1 400 Bad Request" and closed,
                      f"one byte over the cap: 400 and a close, got {data[:40]!r}")
        checks.expect(len(origin.received) == 1, "nothing over the cap reaches the origin")
    finally:
        origin.close()


class ClosingOrigin:
    """Answers every request with "Connection: close", then keeps the
    connection open a moment (serving what else comes on it) before it
    closes; counts the connections it accepted."""

    LINGER = 1.0

    def __init__(self):
        self.connections = 0
        self.listener = zvtest.Listener(self.connection)
        self.port = self.listener.port

    def connection(self, conn):
        self.connections += 1
        with conn:
            conn.settimeout(self.LINGER)
            pending = b""
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\r\n\r\n" in pending:
                        _, pending = pending.split(b"\r\n\r\n", 1)
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                     b"Connection: close\r\n\r\nok")
            except OSError:
                pass

    def close(self):
        self.listener.close()


def check_closing_server_not_pooled(proxy):
    origin = ClosingOrigin()
    try:
        url = f"http://127.0.0.1:{origin.port}/c".encode()
        for n in (1, 2):
            data, _ = zvtest.exchange(proxy.port, b"GET " + url + b" HTTP/1.1\r\nHost: x\r\n"
                                      b"Connection: close\r\n\r\n")
            checks.expect(data.endswith(b"\r\n\r\nok"), f"request {n} to a closing origin: ok")
        checks.expect(origin.connections == 2,
                      f"a server that said close is not pooled: {origin.connections} connections")
    finally:
        origin.close()


with zvtest.Proxy(zvtest.configuration(), checks=checks) as proxy:
    check_refusals(proxy)
    check_keepalive(proxy)
    with zvtest.TempDir() as directory:
        check_through_origins(proxy, directory)
    check_chunked_upload_cap(proxy)
    check_closing_server_not_pooled(proxy)
checks.finish()
