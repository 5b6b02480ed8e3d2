"""URL commands end to end: a page's commands carried to its objects by a
redirect, "fresh" logged and its label never reaching the origin, a
"template" command answered with its page only for a client whose access
rule grants URL commands, and removed for one whose rule does not; a HEAD
or an "offline" request leaves nothing for the next request on its
connection. The
checks that need the access rules to grant URL commands are skipped in a
tree that does not have the access rules yet."""

import os
import re
import socket
import threading

import zvtest

checks = zvtest.Checks()

ACCESS = """<access>
    <allow_first>true</allow_first>
    <trusted_forwarders></trusted_forwarders>
    <allow>
      <enabled>true</enabled>
      <comment>this machine</comment>
      <log_profiles>false</log_profiles>
      <reserved></reserved>
      <listen></listen>
      <ip>127.0.0.1</ip>
      <pam>false</pam>
      <user></user>
      <password></password>
      <permissions>%s</permissions>
      <bypass></bypass>
      <interface_user></interface_user>
      <interface_password></interface_password>
      <add_profiles></add_profiles>
    </allow>
  </access>"""


def exchange(port, data, seconds=5):
    """Sends data and reads until the proxy closes or seconds pass."""
    return zvtest.exchange(port, data, seconds)[0]


OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


class Origin:
    """Answers every request with one response ("ok" by default) and keeps
    the heads it received."""

    def __init__(self, response=OK):
        self.response = response
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.heads = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                head = b""
                try:
                    while b"\r\n\r\n" not in head:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        head += chunk
                    self.heads.append(head.decode(errors="replace"))
                    conn.sendall(self.response)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def host_lines(origin):
    return [line for head in origin.heads for line in head.split("\r\n")
            if line.lower().startswith("host:")]


def check_without_the_right(proxy, origin):
    # The Referer's labels come back as a redirect whatever the rights: the
    # next request carries them itself.
    data = exchange(proxy.port, b"GET http://127.0.0.1:8081/img.png HTTP/1.1\r\n"
                    b"Host: 127.0.0.1:8081\r\nReferer: http://xx--headers.127.0.0.1:8081/p.html\r\n"
                    b"Connection: close\r\n\r\n")
    checks.expect(data == b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
                  b"Location: http://xx--headers.127.0.0.1:8081/img.png\r\n"
                  b"Connection: close\r\nProxy-Connection: close\r\n\r\n",
                  f"a Referer's commands: exact 302 to the object with them, got {data!r}")

    data = exchange(proxy.port, f"GET http://xx--fresh.127.0.0.1:{origin.port}/index.html "
                    "HTTP/1.0\r\n\r\n".encode())
    checks.expect(data.endswith(b"\r\n\r\nok"), f"fresh: the origin's answer, got {data[:200]!r}")
    checks.expect(proxy.wait_log("URL command: command: fresh"), "fresh: the command is logged")

    data = exchange(proxy.port, f"GET http://xx--template[noaccess].127.0.0.1:{origin.port}/ "
                    "HTTP/1.0\r\n\r\n".encode())
    checks.expect(data.endswith(b"\r\n\r\nok") and b"Access denied" not in data,
                  f"without the right the template command is dropped, got {data[:200]!r}")
    hosts = host_lines(origin)
    checks.expect(len(hosts) == 2 and all(h == f"Host: 127.0.0.1:{origin.port}" for h in hosts),
                  f"no label reaches the origin: {hosts}")


def check_redirects_carry_the_commands(proxy):
    for location, carried in ((b"http://next.test:8080/b?q=1", b"http://xx--fresh.next.test:8080/b?q=1"),
                              (b"c/d", b"http://xx--fresh.127.0.0.1:%d/dir/c/d")):
        redirector = Origin(b"HTTP/1.1 302 Found\r\nLocation: " + location +
                            b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        try:
            data = exchange(proxy.port, f"GET http://xx--fresh.127.0.0.1:{redirector.port}/dir/a "
                            "HTTP/1.0\r\n\r\n".encode())
        finally:
            redirector.close()
        if b"%d" in carried:
            carried = carried % redirector.port
        checks.expect(data.startswith(b"HTTP/1.1 302 ") and b"\r\nLocation: " + carried + b"\r\n" in data,
                      f"a redirect to {location!r} takes the commands along, got {data[:300]!r}")


def receive(s):
    """What came next on the socket; b"" at its end or after its time-out."""
    try:
        return s.recv(65536)
    except OSError:
        return b""


def answer_read(s, head_only=False):
    """One answer on a kept connection: its head and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = receive(s)
        if not chunk:
            return data, b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    found = re.search(rb"(?im)^content-length: *(\d+)", head)
    length = 0 if head_only or not found else int(found.group(1))
    while len(body) < length:
        chunk = receive(s)
        if not chunk:
            break
        body += chunk
    return head, body


def check_state_between_requests(proxy):
    """What one request sets (HEAD, a command) does not carry over to the
    next one on the same connection."""
    origin = Origin()
    try:
        url = f"http://127.0.0.1:{origin.port}"
        offline = f"http://xx--offline.127.0.0.1:{origin.port}"
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
            answers = []
            for method, base, path in (("HEAD", url, "/h"), ("GET", url, "/g"),
                                       ("GET", offline, "/o"), ("GET", url, "/p")):
                s.sendall(f"{method} {base}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                answers.append(answer_read(s, head_only=method == "HEAD"))
        statuses = [head.split(b"\r\n", 1)[0] for head, _ in answers]
        checks.expect(statuses == [b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found",
                                   b"HTTP/1.1 200 OK"],
                      f"HEAD, GET, offline, plain on one connection: {statuses}")
        checks.expect(answers[1][1] == b"ok", "the GET after a HEAD gets its whole body")
        checks.expect(answers[3][1] == b"ok" and any(" /p " in h for h in origin.heads),
                      "the request after an offline one goes to the origin")
    finally:
        origin.close()


def check_with_the_right(proxy):
    check_redirects_carry_the_commands(proxy)
    check_state_between_requests(proxy)
    data = exchange(proxy.port, b"GET http://xx--template[noaccess].example.test/ HTTP/1.0\r\n\r\n")
    head = data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
    checks.expect(re.fullmatch(rb"HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\n"
                               rb"Content-Length: \d+\r\nCache-Control: no-cache\r\n"
                               rb"Connection: close\r\nProxy-Connection: close\r\n\r\n", head)
                  is not None, f"template: the page's head, got {head!r}")
    checks.expect(b"<title>Access denied</title>" in data, "template: the noaccess page")

    data = exchange(proxy.port, b"GET http://xx--template[tinygif].x.test/ HTTP/1.0\r\n\r\n")
    checks.expect(b"Content-Type: image/gif\r\n" in data and b"Content-Length: 43\r\n" in data
                  and data.split(b"\r\n\r\n", 1)[-1].startswith(b"GIF8"),
                  "template: a binary page byte for byte")
    data = exchange(proxy.port, b"GET http://xx--template[nosuch].x.test/ HTTP/1.0\r\n\r\n")
    checks.expect(data == b"", f"template of no page: nothing at all, got {data[:80]!r}")

    data = exchange(proxy.port, b"GET http://xx--cache.x.test/ HTTP/1.0\r\n\r\n")
    checks.expect(data.startswith(b"HTTP/1.1 200 ") and b"Nothing found" in data
                  and b"<title>Cache information for http://x.test:80/</title>" in data,
                  f"the cache page of an uncached URL, got {data[:80]!r}")
    # The page's record: its size and type (1213 and text/html or so).
    checks.expect(zvtest.wait_until(lambda: re.search(
        r"TCP_MISS/200 [1-9]\d+ GET http://x\.test:80/ \S+ \S+ text/html$",
        zvtest.read(proxy.access_log), re.M)), "the answer of the cache command is recorded")


origin = Origin()
try:
    rights = "interface,proxy,connect"
    with zvtest.Proxy(zvtest.configuration({"access": ACCESS % rights}), checks=checks) as proxy:
        check_without_the_right(proxy, origin)
finally:
    origin.close()

if os.path.exists(os.path.join(zvtest.arguments().source, "src", "access.cpp")):
    rights = "interface,proxy,connect,urlcommands"
    with zvtest.Proxy(zvtest.configuration({"access": ACCESS % rights}), checks=checks) as proxy:
        check_with_the_right(proxy)
else:
    print("skipped: the commands that need the right wait for the access rules")
checks.finish()
