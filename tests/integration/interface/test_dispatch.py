"""The interface's dispatch end to end: templates for everyone, the
interface right, the direct form's redirect (which never loops), the
Referer guarding the arguments, the page match, the login form, the login
cookie and "/xml"."""

import re
import socket
import time

import ifacetest
import zvtest
from ifacetest import HOST, curl

checks = zvtest.Checks()
REF = f"http://{HOST}/"

def answers(port, data, seconds=1.5):
    """The status lines that come back to data within seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            received += chunk
        return re.findall(rb"HTTP/1\.1 \d+", received)


def post(body, referer):
    line = b"Referer: %s\r\n" % referer.encode() if referer else b""
    return (b"POST http://%s/stats HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n\r\n"
            % (HOST.encode(), HOST.encode(), line, len(body)) + body)


# Bodies past 40 bytes are streamed, not buffered.
with ifacetest.start(checks=checks, replace=[("<maxubuffer>4M<", "<maxubuffer>40<")]) as proxy:
    # Templates need no right; an unknown one still gets an answer.
    for client in ("127.0.0.1", "127.0.0.2"):
        r = curl(proxy, f"http://{HOST}/template/tinygif", client=client)
        checks.expect(r.status == 200 and r.header("Content-Type") == "image/gif",
                      f"template for {client}: {r.status}")
    r = curl(proxy, f"http://{HOST}/template/nosuchpage")
    checks.expect(r.status == 404 and r.exit == 0, f"unknown template answered 404: {r.status}")
    r = curl(proxy, f"http://{HOST}/template", client="127.0.0.3")
    checks.expect(r.status == 200 and "Top Menu" in r.body, "/template alone is a page")

    # Without the interface right: 403 everywhere but /userstats.
    for url, direct in ((f"http://{HOST}/stats", False), (f"http://{HOST}/xml", False),
                        (f"/{HOST}", True), (f"/{HOST}/", True)):
        r = curl(proxy, url, client="127.0.0.2", direct=direct)
        checks.expect(r.status == 403, f"{url} refused without the right: {r.status}")
    for url, direct in ((f"http://{HOST}/userstats", False), (f"/{HOST}/userstats", True)):
        r = curl(proxy, url, client="127.0.0.2", direct=direct)
        checks.expect(r.status == 200 and "requests" in r.body and "Top Menu" not in r.body,
                      f"{url} shows the rule's statistics: {r.status}")

    # The direct form: the bare prefix is sent on to "/IH/"; a longer name
    # is no interface path, so it never redirects again.
    r = curl(proxy, f"/{HOST}", client="127.0.0.3", direct=True)
    checks.expect(r.status == 302 and r.header("Location") == f"{HOST}/"
                  and r.header("Content-Length") == "0", f"bare prefix redirected: {r.head!r}")
    r = curl(proxy, f"/{HOST}/", client="127.0.0.3", direct=True)
    checks.expect(r.status == 200 and "Top Menu" in r.body, "direct form shows the menu")
    r = curl(proxy, f"/{HOST}x/y", client="127.0.0.3", direct=True)
    checks.expect(r.status != 302, f"/IHx/y is not the interface: {r.status}")
    # The Host line names the interface.
    r = curl(proxy, "/stats", client="127.0.0.3", direct=True, referer=REF,
             extra=("-H", f"Host: {HOST}:8080"))
    checks.expect("Top Menu" in r.body, "the Host line reaches the interface")

    # Arguments need the Referer; the page match stops at the '?'.
    cases = [
        (f"http://{HOST}/stats?x=1", REF, True),
        (f"http://{HOST}/stats?x=1", None, False),
        (f"http://{HOST}/stats?x=1", "http://evil.example/", False),
        (f"http://{HOST}/stats?x=1", f"http://{HOST}", False),
        (f"http://{HOST}/stats?x=1", f"http://{HOST}.evil/", False),
        (f"http://{HOST}/STATS", None, True),
        (f"http://{HOST}/?x", REF, False),
    ]
    for url, referer, shown in cases:
        r = curl(proxy, url, client="127.0.0.3", referer=referer)
        checks.expect(r.status == 200 and "Top Menu" in r.body
                      and (">HTTP requests<" in r.body) == shown,
                      f"{url} with referer {referer}: statistics shown {not shown}")
    checks.expect(proxy.wait_log("web interface request without referer", 5),
                  "a missing Referer is logged")
    checks.expect(proxy.wait_log("web interface request from invalid referer (http://evil.example/)",
                                 5), "a foreign Referer is logged")

    # The login: the title, the form, a wrong password, no Referer.
    r = curl(proxy, f"http://{HOST}/stats")
    checks.expect(re.search(r"<title>Zelvantor \S+ web interface for [^<]+</title>", r.body)
                  and "Web interface login" in r.body and 'name="username"' in r.body
                  and "Top Menu" not in r.body and not r.headers("Set-Cookie"),
                  "the login form without a cookie")
    for data, referer in (("username=admin&password=secreT", REF),
                          ("username=admin&password=secret", None)):
        r = curl(proxy, f"http://{HOST}/stats", data=data, referer=referer)
        checks.expect("Web interface login" in r.body and not r.headers("Set-Cookie"),
                      f"no login for {data} with referer {referer}")
    r = curl(proxy, f"http://{HOST}/stats", data="username=admin&password=secret", referer=REF)
    cookies = r.headers("Set-Cookie")
    pattern = (r"^login=([^;]+); path=/; expires=(\w{3}, \d{2}-\w{3}-\d{4} \d{2}:\d{2}:\d{2}) GMT"
               r"; HttpOnly; SameSite=Strict$")
    found = re.match(pattern, cookies[0]) if len(cookies) == 1 else None
    checks.expect(found and "Top Menu" in r.body, f"login sets the cookie: {cookies}")
    if found:
        token = found.group(1)
        expiry = time.mktime(time.strptime(found.group(2), "%a, %d-%b-%Y %H:%M:%S")) - time.timezone
        checks.expect(abs(expiry - time.time() - 3600) < 120, "the cookie lasts an hour")
        # The cookie alone logs in, among other cookies, and is renewed alone.
        r = curl(proxy, f"http://{HOST}/stats", cookie=f"other=1; login={token}")
        renewed = r.headers("Set-Cookie")
        checks.expect(">HTTP requests<" in r.body
                      and len(renewed) == 1 and renewed[0].startswith("login="),
                      f"the cookie holds and is renewed: {renewed}")
        tampered = token[:-1] + ("0" if token[-1] != "0" else "1")
        r = curl(proxy, f"http://{HOST}/stats", cookie=f"login={tampered}")
        checks.expect("Web interface login" in r.body, "a tampered cookie gets the form")
        # "/xml" asks for the same login.
        r = curl(proxy, f"http://{HOST}/xml")
        checks.expect("Web interface login" in r.body, "/xml without the cookie asks for a login")
        r = curl(proxy, f"http://{HOST}/xml", cookie=f"login={token}")
        checks.expect(r.status == 200 and "<zelvantor>" in r.body, "/xml with the cookie")

    # "/xml" for a rule without login: the whole document, closed after it.
    r = curl(proxy, f"/{HOST}/xml", client="127.0.0.3", direct=True)
    checks.expect(r.exit == 0 and r.status == 200 and r.header("Content-Type") == "text/xml"
                  and r.header("Cache-Control") == "no-cache" and r.header("Content-Length") is None
                  and (r.header("Last-Modified") or "").endswith(" GMT")
                  and r.body.count("<access>") == 1 and "</zelvantor>" in r.body,
                  f"/xml document: {r.head!r}")

    # A streamed body, read or not, must never become the next request (past
    # the upload buffer it is not read); a buffered one keeps the connection.
    smuggled = b"GET http://%s/stats HTTP/1.1\r\nHost: x\r\n\r\n" % HOST.encode()
    for referer in (None, "http://evil.example/", REF):
        got = answers(proxy.port, post(smuggled, referer) + b"GET http://%s/stats HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n" % HOST.encode())
        checks.expect(len(got) == 1, f"streamed POST with referer {referer}: {got}")
    got = answers(proxy.port, post(b"a=1", None) + b"GET http://%s/stats HTTP/1.1\r\n"
                  b"Host: x\r\n\r\n" % HOST.encode())
    checks.expect(len(got) == 2, f"a buffered body keeps the connection: {got}")

checks.finish()
