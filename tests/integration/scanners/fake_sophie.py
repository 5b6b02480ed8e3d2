"""A fake Sophie daemon speaking both modes. On its Unix socket it reads
"<path>\\n", looks at the file (its mode and bytes) and answers in one write;
on TCP it reads "<name>/<size>\\n", answers "OK", reads exactly size bytes and
answers with the verdict line. The verdict is chosen by a marker in the
bytes; what it got is kept in `received`."""

import os
import socket
import stat
import threading

from fakelib import Reader, serve, stop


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
        self.path = path
        if path:
            unix = socket.socket(socket.AF_UNIX)
            unix.bind(path)
            self.listeners.append(unix)
            serve(unix, self.unix)
        tcp = socket.socket()
        tcp.bind((address, 0))
        self.port = tcp.getsockname()[1]
        self.listeners.append(tcp)
        serve(tcp, self.tcp)

    def record(self, **what):
        with self.lock:
            self.received.append(what)
        return what

    def unix(self, conn):
        path = Reader(conn).until(b"\n")
        if path is None:
            return
        mode, body = None, b""
        if os.path.exists(path):
            mode = stat.S_IMODE(os.stat(path).st_mode)
            with open(path, "rb") as f:
                body = f.read()
        self.record(mode="unix", path=path, file_mode=mode, body=body)
        conn.sendall((verdict(body, ":") + "\n").encode())

    def tcp(self, conn):
        reader = Reader(conn)
        first = reader.until(b"\n")
        if first is None:
            return
        got = self.record(mode="tcp", line=first, body=b"")
        if self.refuse_ok:
            conn.sendall(b"NO\n")
            return
        conn.sendall(b"OK\n")
        got["body"] = reader.count(int(first.rsplit("/", 1)[-1]))
        conn.sendall((verdict(got["body"], " ") + "\n").encode())

    def close(self):
        for listener in self.listeners:
            stop(listener)
        if self.path and os.path.exists(self.path):
            os.unlink(self.path)
