"""A fake Sophie daemon speaking both modes. On its Unix socket it reads
"<path>\\n", looks at the file (its mode and bytes) and answers in one write;
on TCP it reads "<name>/<size>\\n", answers "OK", reads exactly size bytes and
answers with the verdict line. The verdict is chosen by a marker in the
bytes; what it got is kept in `received`."""

import os
import socket
import stat
import threading


def stop(listener):
    """Closes a listener; the shutdown first wakes its accepting thread."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


def verdict(body, separator):
    if b"SOPHIE-VIRUS" in body:
        return f"1{separator}Sophie.Test.Virus"
    if b"SOPHIE-ERROR" in body:
        return "-1"
    return "0"


class FakeSophie:
    def __init__(self, path=None, address="127.0.0.1"):
        self.received = []  # dicts: mode "unix"/"tcp" and what came
        self.lock = threading.Lock()
        self.refuse_ok = False  # TCP: answer the name line with "NO"
        self.listeners = []
        if path:
            self.path = path
            unix = socket.socket(socket.AF_UNIX)
            unix.bind(path)
            self.start(unix, self.unix)
        tcp = socket.socket()
        tcp.bind((address, 0))
        self.port = tcp.getsockname()[1]
        self.start(tcp, self.tcp)

    def start(self, listener, handler):
        listener.listen(16)
        self.listeners.append(listener)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=handler, args=(conn,), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()

    def record(self, **what):
        with self.lock:
            self.received.append(what)
        return what

    @staticmethod
    def line(conn, pending):
        while b"\n" not in pending[0]:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            pending[0] += chunk
        text, _, pending[0] = pending[0].partition(b"\n")
        return text.decode(errors="replace")

    def unix(self, conn):
        conn.settimeout(5)
        with conn:
            try:
                path = self.line(conn, [b""])
                if path is None:
                    return
                mode, body = None, b""
                if os.path.exists(path):
                    mode = stat.S_IMODE(os.stat(path).st_mode)
                    with open(path, "rb") as f:
                        body = f.read()
                self.record(mode="unix", path=path, file_mode=mode, body=body)
                conn.sendall((verdict(body, ":") + "\n").encode())
            except OSError:
                return

    def tcp(self, conn):
        conn.settimeout(5)
        pending = [b""]
        with conn:
            try:
                first = self.line(conn, pending)
                if first is None:
                    return
                got = self.record(mode="tcp", line=first, body=b"")
                if self.refuse_ok:
                    conn.sendall(b"NO\n")
                    return
                conn.sendall(b"OK\n")
                size = int(first.rsplit("/", 1)[-1])
                body = pending[0]
                while len(body) < size:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    body += chunk
                got["body"] = body
                conn.sendall((verdict(body, " ") + "\n").encode())
            except (OSError, ValueError):
                return

    def close(self):
        for listener in self.listeners:
            stop(listener)
        if getattr(self, "path", None) and os.path.exists(self.path):
            os.unlink(self.path)
