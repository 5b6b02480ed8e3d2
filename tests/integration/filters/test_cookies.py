"""The cookie filter end to end: cookies through the daemon to an nginx
origin on 127.0.0.1 and 127.0.0.2, dropped each way with their log lines or
passed byte for byte, and the "cookies" page. Requests to 127.0.0.2 get the
profile "guest", whose outgoing cookies are refused."""

import zvtest
from filtertest import access, exchange, item

checks = zvtest.Checks()


def start_nginx(directory):
    """nginx echoing the Cookie line it got, and setting cookies."""
    return zvtest.Nginx(directory, {}, addresses=("127.0.0.1", "127.0.0.2"), server="""\
        default_type text/plain;
        location = /echo { return 200 "C=[$http_cookie]\\n"; }
        location = /setc {
            add_header Set-Cookie "id=7; path=/; Secure; HttpOnly" always;
            add_header Set-Cookie "sid=1; domain=example.test" always;
            return 200 "set\\n";
        }
        location = /setexp {
            add_header Set-Cookie "e=1; expires=tomorrow" always;
            add_header Set-Cookie "d=2; expires=Wed, 09-Jun-2021 10:18:14 GMT" always;
            return 200 "set\\n";
        }
""")


def configuration():
    profiles = ("<profiles>" + item("rule", host=r"^127\.0\.0\.2$", add_profiles="guest")
                + "</profiles>")
    cookies = ("<cookies-filtering><enabled>true</enabled><allow_first>false</allow_first>"
               + item("deny", profiles="guest", direction="outgoing")
               + item("deny", domain="example", direction="incoming")
               + "</cookies-filtering>")
    return zvtest.configuration({"access": access("proxy,urlcommands,bypass"),
                                 "profiles": profiles, "cookies-filtering": cookies})


def head_and_body(proxy, url, cookie=None):
    """The response head's lines and the body of one request."""
    return exchange(proxy, url, headers=[f"Cookie: {cookie}"] if cookie else [])


def set_cookie_lines(head):
    return [line for line in head if line.lower().startswith("set-cookie:")]


def check(proxy, port):
    one, two = f"http://127.0.0.1:{port}", f"http://127.0.0.2:{port}"

    # Outgoing: passed as the client wrote it, or dropped for the guest.
    _, body = head_and_body(proxy, f"{one}/echo", "a=1;  b=2; $Version=1")
    checks.expect(body == "C=[a=1;  b=2; $Version=1]\n", f"a cookie passes unchanged: {body!r}")
    _, body = head_and_body(proxy, f"{two}/echo", "a=1")
    checks.expect(body == "C=[]\n", f"the guest's cookie is dropped: {body!r}")
    checks.expect(proxy.wait_log("cookie filter: blocked: outgoing to 127.0.0.2"),
                  "the outgoing refusal is logged")
    _, body = head_and_body(proxy, f"http://xx--bypass[c].127.0.0.2:{port}/echo", "a=1")
    checks.expect(body == "C=[a=1]\n", f"bypass c lets the cookie pass: {body!r}")

    # Incoming: the domain rule drops one line; the other keeps its
    # attributes without a value.
    head, _ = head_and_body(proxy, f"{one}/setc")
    checks.expect(set_cookie_lines(head) == ["Set-Cookie: id=7; path=/; Secure; HttpOnly"],
                  f"only the passing Set-Cookie, byte for byte: {set_cookie_lines(head)}")
    checks.expect(proxy.wait_log("cookie filter: blocked: incoming from 127.0.0.1"),
                  "the incoming refusal is logged")
    head, _ = head_and_body(proxy, f"{one}/setexp")
    checks.expect(set_cookie_lines(head) == ["Set-Cookie: e=1; expires=tomorrow",
                                             "Set-Cookie: d=2; expires=Wed, 09-Jun-2021 "
                                             "10:18:14 GMT"],
                  f"cookies with any expiry pass as they came: {set_cookie_lines(head)}")
    checks.expect(proxy.wait_log("warning: failed to parse cookie expiry time: tomorrow"),
                  "the unreadable expiry is logged")

    # The page lists what was sent and received, whatever the rules say,
    # with the values hidden.
    head, page = head_and_body(proxy, f"http://xx--cookies.127.0.0.1:{port}/setc",
                               "a=secret; <b>=2")
    checks.expect(head[0].startswith("HTTP/1.1 200 ") and
                  "<title>Cookies for 127.0.0.1/setc</title>" in page, f"the page: {page[:200]!r}")
    checks.expect("Sent cookie" in page and page.count("Received cookie") == 2 and
                  "<td>&lt;b&gt;</td><td>*****</td>" in page and
                  "<td>Domain</td><td>example.test</td>" in page,
                  f"the page's blocks: {page!r}")
    checks.expect("secret" not in page and "<td>7</td>" not in page, "no value is shown")
    checks.expect(not set_cookie_lines(head), "the page sets no cookie")


with zvtest.TempDir() as directory:
    nginx = start_nginx(directory)
    try:
        with zvtest.Proxy(configuration(), checks=checks) as proxy:
            check(proxy, nginx.port)
    finally:
        nginx.stop()
checks.finish()
