"""A small UDP ICP peer for the tests and the benches: it records the
datagrams it gets and, unless silent, answers each query from its own port
(a forger from another) with the query's number and the URL as payload: HIT for URLs ending in
/fresh and MISS for others, or always the one opcode it is given. Run as a
program (python3 icppeer.py PORT-FILE hit|miss) it serves until killed and
writes the port it took to PORT-FILE."""

import select
import socket
import struct
import sys
import threading

QUERY, HIT, MISS, INVALID, DENIED = 1, 2, 3, 0, 22


def packet(opcode, number, payload=b"", length=None, sender="127.0.0.1"):
    size = 20 + len(payload) if length is None else length
    return struct.pack("!BBHIII4s", opcode, 3, size, number, 0, 0,
                       socket.inet_aton(sender)) + payload


def query(url, number):
    return packet(QUERY, number, socket.inet_aton("127.0.0.1") + url.encode() + b"\0")


def answer(data, opcode=None):
    """The reply to one query, or None for a datagram that is none."""
    if len(data) < 24 or data[0] != QUERY:
        return None
    url = data[24:].split(b"\0")[0]
    if opcode is None:
        opcode = HIT if url.endswith(b"/fresh") else MISS
    number = struct.unpack("!I", data[4:8])[0]
    return packet(opcode, number, url + b"\0")


class Peer:
    """The peer on a thread of the test, on 127.0.0.1 and a free port."""

    def __init__(self, silent=False, opcode=None, forged=False):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        # A forger answers from another port than the one it was asked on.
        self.replier = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.replier.bind(("127.0.0.1", 0))
        self.forged = forged
        self.silent = silent
        self.opcode = opcode
        self.got = []
        # Written to end the thread, which otherwise sleeps in select.
        self.wake_read, self.wake_write = socket.socketpair()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            ready, _, _ = select.select([self.socket, self.wake_read], [], [])
            if self.wake_read in ready:
                return
            data, sender = self.socket.recvfrom(65536)
            self.got.append(data)
            reply = None if self.silent else answer(data, self.opcode)
            if reply is not None:
                (self.replier if self.forged else self.socket).sendto(reply, sender)

    def close(self):
        self.wake_write.send(b"x")
        self.thread.join()
        for s in (self.socket, self.replier, self.wake_read, self.wake_write):
            s.close()


def main():
    port_file, mode = sys.argv[1], sys.argv[2]
    opcode = {"hit": HIT, "miss": MISS}[mode]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        with open(port_file, "w") as f:
            f.write(str(s.getsockname()[1]))
        while True:
            data, sender = s.recvfrom(65536)
            reply = answer(data, opcode)
            if reply is not None:
                s.sendto(reply, sender)


if __name__ == "__main__":
    main()
