"""Redirect rules end to end with an nginx origin on 127.0.0.1 and
127.0.0.2: a 302 answer of the proxy's own (also with a URL command), a
request rewritten in place to the other address, a server's Location
rewritten or left alone, and no header injected by an encoded CR LF."""

import zvtest
from filtertest import access, exchange, item

checks = zvtest.Checks()


def start_nginx(directory):
    return zvtest.Nginx(directory, {}, addresses=("127.0.0.1", "127.0.0.2"), server="""\
        default_type text/plain;
        location /echo {
            return 200 "A=[$server_addr] H=[$host] U=[$request_uri] X=[$http_x_injected]\\n";
        }
        location = /moved { return 302 http://moved.example.test/target; }
        location = /kept { return 302 http://kept.example.test/target; }
""")


def rule(expression, replacement, applies_to, **fields):
    return item("rule", expression=expression, replacement=replacement, applies_to=applies_to,
                **fields)


def configuration(port):
    redirect = ("<redirect><enabled>true</enabled>"
                + rule(r"^http://old\.example\.test/(.*)$", "http://www.example.test/$1",
                       "both", send_redirect="true")
                + rule(r"^http://inj\.example\.test/(.*)$", "http://www.example.test/$1",
                       "request", send_redirect="true", flags="decode_url")
                + rule(r"^http://127\.0\.0\.2/inplace/(.*)$", "http://127.0.0.1/echo/$1",
                       "request", port=str(port))
                + rule(r"^http://127\.0\.0\.2/inj/(.*)$", "http://127.0.0.1/echo?$1",
                       "request", port=str(port), flags="decode_url")
                + rule(r"^http://moved\.example\.test/(.*)$", "http://www.example.test/$1",
                       "location")
                + rule(r"^http://kept\.example\.test/(.*)$", "http://www.example.test/$1",
                       "request")
                + "</redirect>")
    return zvtest.configuration({"access": access("proxy,urlcommands"), "redirect": redirect})


def check(proxy, port):
    lines, _ = exchange(proxy, "http://old.example.test/x?y=1")
    checks.expect(lines[0] == "HTTP/1.1 302 Found" and
                  "Location: http://www.example.test/x?y=1" in lines and
                  "Content-Length: 0" in lines, f"the proxy's own 302: {lines}")
    checks.expect(proxy.wait_log("redirect: sent 302 redirect for request for "
                                 "http://old.example.test/x?y=1 to http://www.example.test/x?y=1"),
                  "the 302 is logged")
    lines, _ = exchange(proxy, "http://xx--fresh.old.example.test/x")
    checks.expect("Location: http://xx--fresh.www.example.test/x" in lines,
                  f"the URL command stays in front of the new host: {lines}")

    lines, body = exchange(proxy, f"http://127.0.0.2:{port}/inplace/a?b=1")
    checks.expect(lines[0].startswith("HTTP/1.1 200") and
                  body == "A=[127.0.0.1] H=[127.0.0.1] U=[/echo/a?b=1] X=[]\n",
                  f"rewritten in place to the other address: {lines[0]} {body!r}")
    checks.expect(proxy.wait_log("redirect: request for http://127.0.0.2/inplace/a?b=1 to "
                                 "http://127.0.0.1/echo/a?b=1"), "the rewrite is logged")

    lines, _ = exchange(proxy, f"http://127.0.0.1:{port}/moved")
    checks.expect("Location: http://www.example.test/target" in lines,
                  f"the server's Location rewritten: {lines}")
    checks.expect(proxy.wait_log("redirect: 302 redirect for http://moved.example.test/target "
                                 "to http://www.example.test/target"),
                  "the Location rewrite is logged")
    lines, _ = exchange(proxy, f"http://127.0.0.1:{port}/kept")
    checks.expect("Location: http://kept.example.test/target" in lines,
                  f"a requests-only rule leaves Location alone: {lines}")

    # An encoded CR LF decoded for matching never becomes a line of its own.
    lines, _ = exchange(proxy, "http://inj.example.test/a%0d%0aX-Injected:%201")
    checks.expect(lines[0] == "HTTP/1.1 302 Found" and
                  "Location: http://www.example.test/a%0d%0aX-Injected:%201" in lines and
                  not any(line.lower().startswith("x-injected") for line in lines),
                  f"no header injected into the 302: {lines}")
    lines, body = exchange(proxy, f"http://127.0.0.2:{port}/inj/a%0d%0aX-Injected:%201")
    checks.expect(body == "A=[127.0.0.1] H=[127.0.0.1] U=[/echo?a%0d%0aX-Injected:%201] X=[]\n",
                  f"no header injected into the request sent on: {lines[0]} {body!r}")


with zvtest.TempDir() as directory:
    nginx = start_nginx(directory)
    try:
        with zvtest.Proxy(configuration(nginx.port), checks=checks) as proxy:
            check(proxy, nginx.port)
    finally:
        nginx.stop()
checks.finish()
