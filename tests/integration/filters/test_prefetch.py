"""Prefetch end to end against nginx, whose access log tells what was
fetched: the img links of a page are fetched once each (however often the
page names them) with the prefetch User-Agent and the URL as Referer, never
from a comment, an IMG tag (the rule names img), a host the URL filter
refuses or a dead origin, and then served to a client from the cache; pages
are followed to depth 2; a fetch cut by its size limit leaves nothing
cached. A queue of size 0 queues nothing. The "prefetch" command and the
interface page add to the queue, which the page lists escaped."""

import os
import socket
import sys
import urllib.parse

import zvtest
from filtertest import access, item

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
import cachetest  # noqa: E402

checks = zvtest.Checks()
USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
INTERFACE = "zelvantor.config"


def get(proxy, url, method="GET", body=b"", referer=None):
    """(status line, body) of one request through the proxy."""
    lines = [f"{method} {url} HTTP/1.1", "Host: x", "Connection: close"]
    if referer:
        lines.append(f"Referer: {referer}")
    if method == "POST":
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  f"Content-Length: {len(body)}"]
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        answer = b""
        while got := s.recv(65536):
            answer += got
    head, _, rest = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(errors="replace"), rest.decode(errors="replace")


def records(path, part):
    return [line for line in zvtest.read(path).splitlines() if part in line]


def configuration(threads, queue_size, extra=None):
    prefetch = (f"<prefetch><enabled>true</enabled><threads>{threads}</threads>"
                f"<queue_size>{queue_size}</queue_size><host_limit>0</host_limit>"
                + item("rule", tag="img", attribute="src", max_depth="2")
                + item("rule", tag="embed", attribute="src", size_limit="1K")
                + "</prefetch>")
    return zvtest.configuration({"access": access("interface,proxy,urlcommands"),
                                 "cache": cachetest.cache_section(), "prefetch": prefetch, **(extra or {})})


def check_links(nginx, origin, dead):
    proxy_config = configuration(2, 100, {
        "url-filtering": ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
                          "<template_name></template_name>"
                          + item("deny", host=r"^127\.0\.0\.2$") + "</url-filtering>")})
    with zvtest.Proxy(proxy_config, checks=checks) as proxy:
        status, _ = get(proxy, f"http://{origin}/p/page.html")
        checks.expect(" 200 " in status, f"the page is served: {status}")
        for path in ("/p/i.png", "/abs.png", "/c1.html", "/c2.html", "/gz/big.bin"):
            nginx.requests(path, 1)
        for path in ("/p/i.png", "/abs.png"):
            seen = nginx.requests(path)
            checks.expect(len(seen) == 1 and f'"{USER_AGENT}"' in seen[0]
                          and f'"http://{origin}{path}"' in seen[0],
                          f"{path} is fetched once with the prefetch agent and referer: {seen}")
        checks.expect(proxy.wait_log("prefetch: url added to queue"), "queueing is logged")
        hits = [line for line in records(proxy.access_log, "/p/i.png") if " prefetch " in line]
        checks.expect(len(hits) == 1 and "TCP_MISS/200" in hits[0],
                      f"the prefetch has its access record: {hits}")
        checks.expect(len(nginx.requests("/c2.html")) == 1 and not nginx.requests("/c3.html", 0, 1),
                      "pages are followed to depth 2 and no further")
        for path, why in (("/p/c.png", "a commented link"), ("/p/upper.png", "an IMG tag"),
                          ("/deny.png", "a host the URL filter refuses")):
            checks.expect(not nginx.requests(path, 0, 0), f"nothing is fetched for {why}")

        status, body = get(proxy, f"http://{origin}/p/i.png")
        record = records(proxy.access_log, "/p/i.png")[-1]
        checks.expect(" 200 " in status and body == "I" and "TCP_HIT/200" in record
                      and len(nginx.requests("/p/i.png")) == 1,
                      f"a client then gets the copy from the cache: {status} {record}")

        status, _ = get(proxy, f"http://{origin}/gz/big.bin")
        record = records(proxy.access_log, "/gz/big.bin")[-1]
        checks.expect("TCP_HIT" not in record and len(nginx.requests("/gz/big.bin", 2)) == 2,
                      f"a fetch cut by its size limit was not kept: {record}")
        status, _ = get(proxy, f"http://127.0.0.1:{dead}/dead.png")
        checks.expect(proxy.wait_log(f"no connection for http://127.0.0.1:{dead}/dead.png")
                      and " 200 " not in status,
                      f"a dead origin leaves nothing cached: {status}")


def check_queue_size_zero(nginx, origin):
    with zvtest.Proxy(configuration(1, 0), checks=checks) as proxy:
        get(proxy, f"http://{origin}/q/page.html")
        checks.expect(proxy.wait_log(
            "advice: prefetch: max quesize: 0 cannot add this request into prefetch queue, "
            "consider increasing the queuesize"), "a queue of size 0 refuses with advice")
        checks.expect(not nginx.requests("/q/q.png", 1, 1), "and nothing is fetched")


def check_queue_page(origin):
    with zvtest.Proxy(configuration(0, 10), checks=checks) as proxy:
        page = f"http://{INTERFACE}/prefetch"

        def post(value):
            body = urllib.parse.urlencode({"queue": value}).encode()
            return get(proxy, page, "POST", body, referer=page)[1]

        status, _ = get(proxy, f"http://xx--prefetch.{origin}/cmd.png")
        checks.expect(" 404 " in status, f"the prefetch command answers 404 without template: "
                                         f"{status}")
        shown = post("notaurl")
        checks.expect("Add URL to prefetch queue" in shown and f"http://{origin}/cmd.png" in shown
                      and "notaurl" not in shown,
                      "the page lists the command's URL and drops a text that is no URL")
        shown = post(f'http://{origin}/q.png?a=<b>&c="d"')
        checks.expect(f"<td>http://{origin}/q.png?a=&lt;b&gt;&amp;c=&quot;d&quot;</td>" in shown,
                      f"a queued URL shows escaped: {shown[-300:]!r}")


with zvtest.TempDir() as directory:
    two = "127.0.0.2"
    dead = zvtest.free_port()
    files = {"p/i.png": "I", "abs.png": "A", "p/c.png": "C", "p/upper.png": "U", "deny.png": "D",
             "c3.html": "<p>end</p>", "q/q.png": "Q", "gz/big.bin": os.urandom(65536)}
    nginx = zvtest.Nginx(directory, files, addresses=("127.0.0.1", two),
                         log_format='"$request" "$http_user_agent" "$http_referer"',
                         server="        location /gz/ { gzip on; gzip_types *; "
                                "gzip_min_length 1; gzip_proxied any; }\n")
    port = nginx.port
    origin = f"127.0.0.1:{port}"
    zvtest.write(os.path.join(directory, "www/p/page.html"),
                 '<html><body><img src="i.png"><img src="/abs.png"><!-- <img src="c.png"> -->'
                 f'<IMG SRC="upper.png"><img src="http://{two}:{port}/deny.png">'
                 f'<img src="http://127.0.0.1:{dead}/dead.png"><img src="/c1.html">'
                 '<embed src="/gz/big.bin"><img src="/p/i.png"></body></html>\n')
    zvtest.write(os.path.join(directory, "www/c1.html"), '<img src="c2.html">')
    zvtest.write(os.path.join(directory, "www/c2.html"), '<img src="c3.html">')
    zvtest.write(os.path.join(directory, "www/q/page.html"), '<img src="q.png">')
    try:
        check_links(nginx, origin, dead)
        check_queue_size_zero(nginx, origin)
        check_queue_page(origin)
    finally:
        nginx.stop()
checks.finish()
