"""Helpers of the access tests: a small origin that answers every GET with
"hello" and curl through the proxy."""

import http.server
import threading

import zvtest


class Origin:
    """An HTTP server on a free loopback port in a thread of this process."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"hello\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def url(self, path="/hello.txt"):
        return f"http://127.0.0.1:{self.port}{path}"


def curl(proxy, url, *options, user=None, interface=None, env=None):
    """(status code, response head, body) of one request through the proxy;
    status 0 when curl got no answer."""
    command = ["curl", "-s", "-D", "-", "--max-time", "5", "-x", f"http://127.0.0.1:{proxy.port}"]
    if user is not None:
        command += ["-U", user]
    if interface is not None:
        command += ["--interface", interface]
    result = zvtest.run(command + list(options) + [url], timeout=10, env=env)
    # Text mode reads CRLF as a newline.
    head, _, body = result.stdout.partition("\n\n")
    words = head.split(" ", 2)
    status = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
    return status, head, body
