"""A fake Kaspersky daemon on a Unix socket: it reads "SCAN <options>
<path>\\r\\n", reads the named file, answers with the reply lines its marker
chooses, then waits for "QUIT\\r\\n". What it got on each connection (the
lines, and the file's bytes at scan time) is kept in `received`."""

import os
import socket
import threading

from fakelib import Reader, serve, stop

REPLIES = [
    (b"KAV-VIRUS", ["201 scanning", "322 KAV.Test.Virus {path}", "230 infected"]),
    (b"KAV-BARE230", ["230 infected"]),
    (b"KAV-UNKNOWN", ["299 what is this"]),
    (b"KAV-CLOSE", None),
]
CLEAN = ["201 scanning", "220 clean"]


class FakeKaspersky:
    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.received = []  # {"lines": [...], "body": bytes or None}
        self.lock = threading.Lock()
        self.failing = False  # closes every connection at once
        serve(self.listener, self.connection)

    def connection(self, conn):
        record = {"lines": [], "body": None}
        with self.lock:
            self.received.append(record)
        reader = Reader(conn)
        if self.failing or (scan := reader.until(b"\r\n")) is None:
            return
        record["lines"].append(scan)
        path = scan.rsplit(" ", 1)[-1]
        if os.path.exists(path):
            with open(path, "rb") as f:
                record["body"] = f.read()
        replies = next((r for marker, r in REPLIES if marker in (record["body"] or b"")), CLEAN)
        if replies is None:
            return
        conn.sendall("".join(r.format(path=path) + "\r\n" for r in replies).encode())
        quit_line = reader.until(b"\r\n")
        if quit_line is not None:
            record["lines"].append(quit_line)

    def close(self):
        stop(self.listener)
        if os.path.exists(self.path):
            os.unlink(self.path)
