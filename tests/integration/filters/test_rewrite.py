"""Rewrite rules end to end: request and response heads and an HTML body
rewritten on the way through an nginx origin, a text/plain body untouched,
the bypass letter w, and request bodies rewritten on the way to a small
Python origin that echoes them, an emptied one going up with length 0."""

import http.server
import threading

import zvtest
from filtertest import access, exchange, item

checks = zvtest.Checks()


def start_nginx(directory):
    files = {"foo.html": "foobar foobar\n", "foo.txt": "foobar foobar\n"}
    return zvtest.Nginx(directory, files, http="    types { text/html html; text/plain txt; }\n",
                        server="""\
        location = /echo {
            default_type text/plain;
            add_header X-Origin old;
            return 200 "C=[$http_x_client]\\n";
        }
""")


class EchoServer:
    """Answers a POST with the length and the bytes of the body it read."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "-1"))
                body = self.rfile.read(length) if length > 0 else b""
                answer = b"len=%d body=[%s]\n" % (length, body)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 5
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def configuration():
    rewrite = ("<rewrite><enabled>true</enabled>"
               + item("rule", content_type="text/html", pattern="(foo)(bar)",
                      replacement="$2$1", kinds="body")
               + item("rule", pattern=r"^X-Client:\ a", replacement="X-Client: b",
                      kinds="client_header")
               + item("rule", pattern=r"^X-Origin:\ old", replacement="X-Origin: new",
                      kinds="server_header")
               + item("rule", pattern="secret", replacement="public", kinds="post_body")
               + item("rule", pattern="^drop$", replacement="", kinds="post_body")
               + "</rewrite>")
    return zvtest.configuration({"access": access("proxy,urlcommands,bypass"),
                                 "rewrite": rewrite})


def check(proxy, port, echo_port):
    one = f"http://127.0.0.1:{port}"
    _, body = exchange(proxy, f"{one}/foo.html")
    checks.expect(body == "barfoo barfoo\n", f"the HTML body rewritten: {body!r}")
    checks.expect(proxy.wait_log("rewriting: (foo)(bar) matched 2 times in body"),
                  "the body's matches are logged")
    _, body = exchange(proxy, f"{one}/foo.txt")
    checks.expect(body == "foobar foobar\n", f"a text/plain body untouched: {body!r}")
    _, body = exchange(proxy, f"http://xx--bypass[w].127.0.0.1:{port}/foo.html")
    checks.expect(body == "foobar foobar\n", f"bypass w: nothing rewritten: {body!r}")

    lines, body = exchange(proxy, f"{one}/echo", headers=["X-Client: a"])
    checks.expect(body == "C=[b]\n", f"the request head rewritten: {body!r}")
    checks.expect("X-Origin: new" in lines, f"the response head rewritten: {lines}")

    post = f"http://127.0.0.1:{echo_port}/post"
    _, body = exchange(proxy, post, "POST", body=b"a=secret")
    checks.expect(body == "len=8 body=[a=public]\n", f"the request body rewritten: {body!r}")
    _, body = exchange(proxy, post, "POST", body=b"drop")
    checks.expect(body == "len=0 body=[]\n", f"an emptied body goes up with length 0: {body!r}")
    checks.expect(proxy.wait_log("rewriting: secret matched 1 times in post body"),
                  "the request body's match is logged")


with zvtest.TempDir() as directory:
    nginx = start_nginx(directory)
    echo = EchoServer()
    try:
        with zvtest.Proxy(configuration(), checks=checks) as proxy:
            check(proxy, nginx.port, echo.port)
    finally:
        echo.stop()
        nginx.stop()
checks.finish()
