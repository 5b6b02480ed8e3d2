"""What the fake scanner daemons share: a listener whose connections are
each served on a thread of their own, and reading up to a line end."""

import socket
import threading


def serve(listener, handler):
    """Accepts on listener until it is stopped; handler(conn) on a thread per
    connection, which closes conn afterwards."""
    listener.listen(16)

    def handle(conn):
        with conn:
            conn.settimeout(5)
            try:
                handler(conn)
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def stop(listener):
    """Closes a listener; the shutdown first wakes its accepting thread."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


class Reader:
    """The bytes of one connection, taken up to a line end at a time."""

    def __init__(self, conn):
        self.conn = conn
        self.pending = b""

    def until(self, end):
        """The text before end (which is dropped), or None when the peer
        closes first."""
        while end not in self.pending:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.pending += chunk
        text, _, self.pending = self.pending.partition(end)
        return text.decode(errors="replace")

    def count(self, size):
        """Up to size bytes, fewer when the peer closes first."""
        data = self.pending
        while len(data) < size:
            chunk = self.conn.recv(65536)
            if not chunk:
                break
            data += chunk
        self.pending = data[size:]
        return data[:size]
