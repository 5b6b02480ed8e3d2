"""Socket buffers and segment sizes: with the default buffers of -b, the
segments the proxy sends to a client and to a website are at most half the
smaller buffer, so that the peer acknowledges at once instead of holding its
acknowledgement (40 ms on loopback, per response); with -b 0:0 the system's
sizes are left alone. Bodies still arrive whole both ways."""

import re
import socket
import struct
import threading

import zvtest

checks = zvtest.Checks()
BODY = b"z" * (300 * 1024)
# Loopback's own segments, bounded only by half the window: over 16 KiB.
UNCAPPED = 16384


def received_segment(sock):
    """The largest segment the peer has sent on sock (tcp_info's rcv_mss)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 20)[0]


def read_all(sock, length):
    data = b""
    while len(data) < length and (chunk := sock.recv(65536)):
        data += chunk
    return data


class Origin:
    """Takes one upload of BODY, answers it with BODY, and notes the segment
    size it received in."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.segment = 0
        self.upload = b""
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.listener.settimeout(10)
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(10)
            data = read_all(conn, 1)
            while b"\r\n\r\n" not in data and (chunk := conn.recv(65536)):
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            self.upload = body + read_all(conn, len(BODY) - len(body))
            self.segment = received_segment(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)

    def close(self):
        self.listener.close()


def post(proxy_port, origin_port):
    """One POST of BODY through the proxy: the body of the answer and the
    largest segment the proxy sent it in."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as client:
        client.sendall(f"POST http://127.0.0.1:{origin_port}/ HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{origin_port}\r\nConnection: close\r\n"
                       f"Content-Length: {len(BODY)}\r\n\r\n".encode() + BODY)
        data = read_all(client, 1 << 30)
        return data.partition(b"\r\n\r\n")[2], received_segment(client)


def logged(proxy, pattern):
    match = re.search(pattern, proxy.native())
    return int(match.group(1)) if match else 0


def check(options, capped):
    origin = Origin()
    label = " ".join(options) or "default -b"
    try:
        with zvtest.Proxy(zvtest.configuration(), options=options, checks=checks) as proxy:
            body, to_client = post(proxy.port, origin.port)
            checks.expect(origin.upload == BODY, f"{label}: the 300 KiB upload arrives whole")
            checks.expect(body == BODY, f"{label}: the 300 KiB answer arrives whole")
            to_website = origin.segment
            if capped:
                granted = [logged(proxy, rf"client{d}zelvantor{d}website in bytes "
                                         r"Requested\[\d+\], Allowed\[(\d+)\]") for d in ("<-", "->")]
                checks.expect(0 < to_client <= min(granted) // 2,
                              f"{label}: segments to the client {to_client} <= {min(granted) // 2}")
                # Outgoing buffers are BLOCKSIZE each, granted twice that.
                blocksize = logged(proxy, r"per socket R/W: (\d+) bytes")
                checks.expect(0 < to_website <= blocksize,
                              f"{label}: segments to the website {to_website} <= {blocksize}")
            else:
                checks.expect(to_client > UNCAPPED and to_website > UNCAPPED,
                              f"{label}: the system's segments ({to_client}, {to_website})")
    finally:
        origin.close()


check([], True)
check(["-b", "0:0"], False)
checks.finish()
