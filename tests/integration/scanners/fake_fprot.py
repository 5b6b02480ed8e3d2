"""A fake F-Prot daemon: HTTP/1.1 on 127.0.0.1 at a given port, keep-alive,
answering each GET <file>?<options> with an XML report about that file. The
verdict is chosen by a marker in the file; every request target and the
file's bytes at that moment are kept in `received`."""

import socket
import threading

from fakelib import Reader, serve, stop

DOCTYPE = ('<!DOCTYPE fprot-results [\n<!ELEMENT fprot-results ANY>\n'
           '<!ELEMENT summary (#PCDATA)>\n]>')


def report(body):
    if b"FPROT-BROKEN" in body:
        return "<fprot-results><summary>infected</summary><detected>"
    if b"FPROT-NOSUMMARY" in body:
        inner = "<filename>x</filename>"
    elif b"FPROT-UNKNOWN" in body:
        inner = "<summary>infected</summary>"
    elif b"FPROT-NONAME" in body:
        inner = "<summary>infected</summary><detected><where>x</where></detected>"
    elif b"FPROT-CAPS" in body:
        inner = "<summary>INFECTED</summary><detected><name>FProt.Test.Caps</name></detected>"
    elif b"FPROT-NAMED" in body:
        inner = "<summary>Infected</summary><detected><name>FProt.Test.Named</name></detected>"
    else:
        inner = "<summary>clean</summary>"
    return f'<?xml version="1.0"?>\n{DOCTYPE}\n<fprot-results>{inner}</fprot-results>\n'


class FakeFProt:
    def __init__(self, port, address="127.0.0.1"):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.received = []  # (request target, file bytes or None)
        self.lock = threading.Lock()
        serve(self.listener, self.connection)

    def connection(self, conn):
        reader = Reader(conn)
        while (head := reader.until(b"\r\n\r\n")) is not None:
            target = head.split("\r\n")[0].split(" ")[1]
            try:
                with open(target.split("?")[0], "rb") as f:
                    body = f.read()
            except OSError:
                body = None
            with self.lock:
                self.received.append((target, body))
            text = report(body or b"").encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(text) + text)

    def targets(self):
        with self.lock:
            return [target for target, _ in self.received]

    def close(self):
        stop(self.listener)
