"""Keyword scoring end to end against an nginx origin: 6 + 5 against the
threshold 10 refuses the page with the block page and its records, 6 alone
passes, the bypass letter k passes the refused page unchanged, the "score"
command shows the total instead, on a body too large to hold it leaves the
response as it came, and a pathological expression is cut short."""

import http.client
import socket
import time

import zvtest

checks = zvtest.Checks()


def fetch(proxy, url):
    """(status, body) of one request; sent by hand, as a client library
    refuses the brackets of a bypass label."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
        response = http.client.HTTPResponse(s)
        response.begin()
        return response.status, response.read().decode(errors="replace")


def last_record(path, part, before=0):
    """The last record naming part once there are more than before of them."""
    found = []

    def written():
        found[:] = [line for line in zvtest.read(path).splitlines() if part in line]
        return len(found) > before

    zvtest.wait_until(written, 5)
    return found[-1] if found else ""


def rule(keyword, score):
    return (f"<rule><enabled>true</enabled><content_type>text/html</content_type>"
            f"<keyword>{keyword}</keyword><score>{score}</score></rule>")


# Bodies are held up to this size; the pathological page must fit.
HOLD_LIMIT = 100 << 10
LARGE = "<p>alpha beta</p>\n" + "x" * HOLD_LIMIT + "\n"


def keyword_configuration():
    access = ("<access><allow_first>true</allow_first><allow><enabled>true</enabled>"
              "<log_profiles>false</log_profiles><ip>127.0.0.1</ip><pam>false</pam>"
              "<permissions>interface,proxy,urlcommands,bypass</permissions></allow></access>")
    keywords = ("<keywords-filtering><enabled>true</enabled><threshold>10</threshold>"
                "<template_name></template_name>" + rule("alpha", 6) + rule("beta", 5)
                + rule("(a+)+$", 20) + "</keywords-filtering>")
    general = zvtest.example_section("general")
    assert "<maxdbuffer>4M<" in general, "the example's hold limit the test lowers"
    general = general.replace("<maxdbuffer>4M<", f"<maxdbuffer>{HOLD_LIMIT}<")
    return zvtest.configuration({"access": access, "keywords-filtering": keywords,
                                 "general": general})


with zvtest.TempDir() as directory:
    nginx = zvtest.Nginx(directory, {"kw.html": "<p>alpha beta</p>\n", "kw9.html": "<p>alpha</p>\n",
                                     "many.html": "a" * 65536 + "b", "large.html": LARGE},
                         server="        default_type text/html;\n")
    try:
        with zvtest.Proxy(keyword_configuration(), checks=checks) as proxy:
            origin = f"127.0.0.1:{nginx.port}"
            code, body = fetch(proxy, f"http://{origin}/kw.html")
            checks.expect(code == 200 and "<title>Page Blocked</title>" in body,
                          f"11 over 10 is refused with the block page: {code} {body[:80]!r}")
            checks.expect(proxy.wait_log("keyword filter: blocked: score:11 threshold:10"),
                          "the refusal is logged")
            extended = last_record(proxy.extended_log, "/kw.html")
            checks.expect('"keyword-filter 11"' in extended,
                          f"the extended record names the filter and the total: {extended!r}")

            code, body = fetch(proxy, f"http://{origin}/kw9.html")
            checks.expect(code == 200 and body == "<p>alpha</p>\n",
                          f"6 under 10 passes unchanged: {code} {body[:80]!r}")

            code, body = fetch(proxy, f"http://xx--bypass[k].{origin}/kw.html")
            checks.expect(code == 200 and body == "<p>alpha beta</p>\n",
                          f"bypassing k passes the refused page unchanged: {code} {body[:80]!r}")

            records = len([line for line in zvtest.settled_read(proxy.access_log).splitlines()
                           if "/kw.html" in line])
            code, body = fetch(proxy, f"http://xx--score.{origin}/kw.html")
            checks.expect(code == 200 and "<title>Keyword score for 127.0.0.1/kw.html</title>"
                          in body and '<td align="center">11</td>' in body
                          and "Page Blocked" not in body,
                          f"the score page shows the total: {code} {body[:300]!r}")
            access = last_record(proxy.access_log, "/kw.html", records)
            checks.expect("TCP_MISS/200" in access, f"the score page's record: {access!r}")

            code, body = fetch(proxy, f"http://xx--score.{origin}/large.html")
            checks.expect(code == 200 and body == LARGE,
                          f"a body too large to hold passes unscored: {code} {body[:120]!r}")

            start = time.monotonic()
            code, body = fetch(proxy, f"http://{origin}/many.html")
            took = time.monotonic() - start
            checks.expect(code == 200 and took < 3,
                          f"a pathological expression is answered in time: {code} {took:.2f} s")
    finally:
        nginx.stop()
checks.finish()
