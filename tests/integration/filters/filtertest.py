"""Pieces the filter tests share: configuration items and one raw exchange
through the proxy, so a test sees the response head exactly as it came."""

import socket


def item(list_name, **fields):
    """One enabled item of a section's list with the given fields."""
    inner = "".join(f"<{name}>{value}</{name}>" for name, value in fields.items())
    return f"<{list_name}><enabled>true</enabled>{inner}</{list_name}>"


def access(permissions):
    """The access section: the client 127.0.0.1 with these permissions."""
    return ("<access><allow_first>true</allow_first>"
            + item("allow", log_profiles="false", ip="127.0.0.1", pam="false",
                   permissions=permissions)
            + "</access>")


def exchange(proxy, url, method="GET", headers=(), body=b""):
    """The response head's lines and the body of one request (the connection
    closed after it)."""
    lines = [f"{method} {url} HTTP/1.1", "Host: x", "Connection: close", *headers]
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    head, _, rest = answer.partition(b"\r\n\r\n")
    return head.decode(errors="replace").split("\r\n"), rest.decode(errors="replace")
