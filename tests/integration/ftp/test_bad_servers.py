"""The FTP gateway against servers that misbehave, each a user of one
scripted server: one that never answers, one that takes the user without a
password, a malformed or a foreign PASV address, a listing of garbage, a
file shorter than its listing says, and one that drops its pooled sessions.
Each gets a page, a clean close or the right file within the ftp time-out;
none hangs the proxy or passes a short body as whole."""

import socket
import threading
import time

import ftptest
import zvtest

checks = zvtest.Checks()
TIMEOUT = 2
LISTING = b"-rw-r--r--   1 u g 1000 Jan 02  2024 f.bin\r\n"


class Server:
    """A scripted FTP server; the user name picks what goes wrong."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.logins = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                control, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.session, args=(control,), daemon=True).start()

    def close(self):
        self.stopping = True
        self.listener.close()

    def session(self, control):
        control.settimeout(20)
        lines = control.makefile("rb")
        user = ""
        data = None
        try:
            control.sendall(b"220 scripted\r\n")
            for raw in lines:
                verb, _, argument = raw.decode().strip().partition(" ")
                if user == "silent":
                    continue
                if verb == "USER":
                    user = argument
                    self.logins.append(user)
                    control.sendall(b"230 in\r\n" if user == "nopass" else b"331 pass\r\n")
                elif verb == "PASS":
                    control.sendall(b"230 in\r\n")
                elif verb == "CWD":
                    is_dir = argument.endswith("/")
                    control.sendall(b"250 ok\r\n" if is_dir else b"550 no\r\n")
                elif verb == "PASV":
                    data = socket.create_server(("127.0.0.1", 0))
                    port = data.getsockname()[1]
                    if user == "bad227":
                        control.sendall(b"227 Entering Passive Mode (what,ever)\r\n")
                        continue
                    host = "10,9,8,7" if user == "bounce" else "127,0,0,1"
                    control.sendall(f"227 Entering Passive Mode ({host},{port >> 8},"
                                    f"{port & 255})\r\n".encode())
                elif verb in ("LIST", "RETR"):
                    data.settimeout(10)
                    connection, _ = data.accept()
                    control.sendall(b"150 here\r\n")
                    if verb == "LIST":
                        connection.sendall(b"hello world\r\n" if user == "garbage" else LISTING)
                    else:
                        connection.sendall(b"f" * (500 if user == "short" else 1000))
                    connection.close()
                    data.close()
                    control.sendall(b"226 done\r\n")
                    if user == "drops" and verb == "RETR":
                        return
                else:
                    control.sendall(b"200 ok\r\n")
        except OSError:
            pass
        finally:
            control.close()


server = Server()
try:
    with zvtest.Proxy(zvtest.configuration({"access": ftptest.ACCESS,
                                            "ftp": ftptest.ftp_section(timeout=TIMEOUT)}),
                      checks=checks) as proxy:
        def get(user, path):
            client = ftptest.Client(proxy.port, seconds=4 * TIMEOUT + 5)
            start = time.monotonic()
            result = client.get(f"ftp://{user}:pw@127.0.0.1:{server.port}{path}")
            client.close()
            return result, time.monotonic() - start

        (status, _, body), took = get("silent", "/f.bin")
        checks.expect(status == 404 and took < 3 * TIMEOUT + 2,
                      f"a server that never answers gets a page in time ({status}, {took:.1f} s)")

        (status, _, body), took = get("nopass", "/f.bin")
        checks.expect(status == 200 and body == b"f" * 1000,
                      f"a user taken without a password still logs in ({status}, {took:.1f} s)")

        (status, _, body), _ = get("bad227", "/")
        checks.expect(status == 404 and ftptest.title(body) == "Connection failed",
                      f"a malformed PASV reply gets the noconnect page ({status}, "
                      f"{ftptest.title(body)!r})")
        checks.expect(proxy.wait_log("ftp: failed to LIST GET ftp://127.0.0.1"),
                      "the failed listing is logged")

        (status, _, body), _ = get("bounce", "/f.bin")
        checks.expect(status == 200 and body == b"f" * 1000,
                      "a PASV address of another host is not followed: the data comes from "
                      "the server's own address")

        (status, _, body), _ = get("garbage", "/")
        checks.expect(status == 200 and ftptest.link_names(body) == [],
                      "a listing of garbage gives an empty directory page")
        checks.expect(proxy.wait_log("FTP: unparsable ftp dir entry: hello world"),
                      "the garbage line is logged")

        (status, _, body), _ = get("short", "/f.bin")
        checks.expect(not (status == 200 and len(body) == 1000),
                      f"a file shorter than listed is never passed as whole ({status}, "
                      f"{len(body)} bytes)")
        checks.expect(proxy.wait_log("process: transfer failed"), "the short transfer is logged as failed")

        for attempt in ("first", "second"):
            (status, _, body), took = get("drops", "/f.bin")
            checks.expect(status == 200 and body == b"f" * 1000 and took < TIMEOUT,
                          f"a {attempt} download from a server that drops its sessions comes "
                          f"at once ({status}, {took:.1f} s)")
        checks.expect(server.logins.count("drops") == 2,
                      f"the dropped session was logged in again ({server.logins})")
finally:
    server.close()
checks.finish()
