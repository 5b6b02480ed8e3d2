"""What the cache tests share: the cache section they run with (memory on,
one refresh rule that keeps a copy fresh for a day, and the stores given),
a GET through the proxy, and a Python origin that counts its requests."""

import http.server
import threading

import zvtest


def store_item(directory, md5_check=True):
    """A disk store of 1G in directory."""
    return f"""
    <store>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <directory>{directory}</directory>
      <size>1G</size>
      <clean_margin>0</clean_margin>
      <md5_check>{"true" if md5_check else "false"}</md5_check>
    </store>"""


def cache_section(prefetch_window=60, store_selection=2, stores=""):
    return f"""<cache>
    <enabled>true</enabled>
    <serve_nocache>false</serve_nocache>
    <memory_size>64M</memory_size>
    <memory_free_extra>8M</memory_free_extra>
    <min_object_size>0</min_object_size>
    <max_object_size>32M</max_object_size>
    <prefetch_window>{prefetch_window}</prefetch_window>
    <icp_port>0</icp_port>
    <icp_timeout>500</icp_timeout>
    <store_selection>{store_selection}</store_selection>
    <journal_lines>0</journal_lines>
    <clean_interval>30</clean_interval>{stores}
    <refresh>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <cacheable>true</cacheable>
      <min_age>0</min_age>
      <max_age>86400</max_age>
      <validate_age>86400</validate_age>
      <lm_factor>10</lm_factor>
    </refresh>
  </cache>"""


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.lower() == name.lower():
            return value.strip()
    return None


def content_length(head):
    value = header(head, "Content-Length")
    return int(value) if value is not None else None


def complete(data):
    head, found, body = data.partition(b"\r\n\r\n")
    length = content_length(head.decode(errors="replace"))
    return bool(found) and length is not None and len(body) >= length


def fetch(port, url, extra=b"", seconds=10):
    """One GET through the proxy on a new connection: the head, the body and
    whether the body came whole by its Content-Length (nothing when the
    proxy could not be reached)."""
    request = b"GET " + url.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"
    try:
        data, _ = zvtest.exchange(port, request, seconds, complete)
    except OSError:
        data = b""
    head, found, body = data.partition(b"\r\n\r\n")
    head = head.decode(errors="replace")
    return head, body, bool(found) and content_length(head) == len(body)


class CountingOrigin:
    """A threaded HTTP origin on a free loopback port; its handler calls
    record(path) for each request, and count(path) tells how many came."""

    def __init__(self):
        self.counts = {}
        self.lock = threading.Lock()

    def serve(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def record(self, path):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
