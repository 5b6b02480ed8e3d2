"""The DNS blacklist and the URL blacklist end to end, in a network namespace
of the test's own: dnsmasq is its name server (every *.test host is
127.0.0.1, the zone bl.example lists evil.test with 127.0.0.2 and answers
grey.test with an address outside the listed range) and one nginx answers
for every host. A small database on disk holds the URL blacklist; the
interface's /urlbl page searches it."""

import os

import zvtest

checks = zvtest.Checks()

RECORDS = ["--local=/test/", "--local=/example/", "--address=/test/127.0.0.1",
           "--address=/evil.test.bl.example/127.0.0.2",
           "--address=/grey.test.bl.example/10.9.9.9"]
INTERFACE = "http://zelvantor.config"


def database(directory):
    """adult lists bad.test whole, ads a prefix of example.test; an upper-case
    entry, a CRLF file, an empty category and a plain file beside them."""
    root = os.path.join(directory, "ubl")
    files = {"adult/domains": "bad.test\n", "ads/urls": "example.test/ads/\n",
             "up/domains": "Upper.test\n", "crlf/domains": "crlf.test\r\n"}
    for category in ("adult", "ads", "up", "crlf", "empty"):
        os.makedirs(os.path.join(root, category))
    for name, text in files.items():
        zvtest.write(os.path.join(root, name), text)
    zvtest.write(os.path.join(root, "readme"), "not a category\n")
    return root


def configuration(root, zone, allow=""):
    dnsbl = ("<dnsbl><enabled>true</enabled><template_name></template_name>"
             f"<zone>{zone}</zone><listed_addresses>127.0.0.2</listed_addresses></dnsbl>")
    rule = "<{0}><enabled>true</enabled><categories>{1}</categories></{0}>"
    urlbl = ("<urlblacklist><enabled>true</enabled><allow_first>false</allow_first>"
             f"<directory>{root}</directory><template_name></template_name>"
             + (rule.format("allow", allow) if allow else "")
             + rule.format("deny", "adult,ads,up") + "</urlblacklist>")
    return zvtest.configuration({"dnsbl": dnsbl, "urlblacklist": urlbl})


def connect(proxy, host):
    """The status of a CONNECT to host:443."""
    answer, _ = zvtest.exchange(proxy.port, f"CONNECT {host}:443 HTTP/1.1\r\n"
                                            f"Host: {host}:443\r\n\r\n".encode(),
                                done=lambda got: b"</html>" in got)
    return answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else answer


def expect(proxy, url, status, text, record):
    code, body = zvtest.fetch(proxy, url)
    checks.expect(code == status and text in body,
                  f"{url}: {status} with {text!r}, got {code} {body[:80]!r}")
    extended = zvtest.last_record(proxy.extended_log, url)
    checks.expect(f'"{record}"' in extended, f"{url}: extended record {record!r}, got {extended!r}")


def check_dnsbl(proxy, ns, port):
    for host in ("www.evil.test", "x.evil.test", "www.evil.test."):
        expect(proxy, f"http://{host}:{port}/", 404, "<title>Page Blocked</title>",
               "dnsbl 127.0.0.2")
    checks.expect(proxy.wait_log("dnsbl: domain www.evil.test is blacklisted"),
                  "the refusal names the request's host")
    checks.expect("evil.test.bl.example" in ns.queries(), f"looked up: {ns.queries()}")
    checks.expect(connect(proxy, "www.evil.test") == "404", "a listed CONNECT gets 404")
    expect(proxy, f"http://www.grey.test:{port}/", 200, "origin www.grey.test/", "- -")
    # An unlisted site costs one query, not one per request.
    for _ in range(2):
        expect(proxy, f"http://fine.test:{port}/a", 200, "origin fine.test/a", "- -")
    asked = ns.queries().count("fine.test.bl.example")
    checks.expect(asked == 1, f"fine.test.bl.example asked once, asked {asked} times")


def check_urlbl(proxy, port):
    checks.expect(proxy.wait_log("URL blacklist: loaded 5 categories"), "the database loads")
    checks.expect(proxy.wait_log("crlf/domains: 1 entries end in a carriage return") and
                  proxy.wait_log("up/domains: 1 entries"), "entries that never match are counted")
    expect(proxy, f"http://www.bad.test:{port}/", 200, "<title>Page blacklisted</title>",
           "urlbl adult")
    checks.expect(proxy.wait_log("URL blacklist: match found in adult category") and
                  proxy.wait_log("URL blacklist: blocked www.bad.test/"), "the native lines")
    checks.expect(connect(proxy, "www.bad.test") == "404", "a blacklisted CONNECT gets 404")
    expect(proxy, f"http://www.example.test:{port}/ADS/banner.gif", 200,
           "<title>Page blacklisted</title>", "urlbl ads")
    expect(proxy, f"http://www.example.test:{port}/news", 200, "origin www.example.test/news",
           "- -")
    expect(proxy, f"http://upper.test:{port}/", 200, "origin upper.test/", "- -")


def page(proxy, query=""):
    code, body = zvtest.fetch(proxy, f"{INTERFACE}/urlbl" + (f"?{query}" if query else ""),
                       {"Referer": f"{INTERFACE}/urlbl"})
    checks.expect(code == 200, f"/urlbl?{query}: 200, got {code}")
    return body


def check_page(proxy):
    first = page(proxy)
    checks.expect("Search URL blacklist" in first and 'name="adult" checked' in first and
                  'name="empty" checked' in first and "<td>Category</td>" not in first,
                  "a first visit: every box checked, no list")
    found = page(proxy, "show=true&ads=on&adult=on&domain=EXAMPLE")
    checks.expect("<td>ads</td><td>example.test</td><td>/ads/</td>" in found and
                  "bad.test" not in found.split("<td>Category</td>")[-1],
                  "a domain search lists the matching hosts")
    files = page(proxy, "show=true&ads=on&adult=on&file=ads")
    checks.expect("<td>example.test</td><td>/ads/</td>" in files and
                  "<td>bad.test</td>" not in files, "a file search skips whole hosts")
    broken = page(proxy, "show=true&adult=on&domain=(")
    checks.expect("<td>adult</td><td>bad.test</td><td>/</td>" in broken,
                  "a domain that does not compile filters nothing")


def check_allowed(proxy, ns, port):
    asked = len(ns.queries())
    expect(proxy, f"http://www.evil.test:{port}/", 200, "origin www.evil.test/", "- -")
    checks.expect(not any(q.endswith(".bl.example") for q in ns.queries()[asked:]),
                  f"no zone, no query: {ns.queries()[asked:]}")
    # The allow rule lets it pass; its match is still recorded.
    expect(proxy, f"http://www.bad.test:{port}/", 200, "origin www.bad.test/", "urlbl adult")


with zvtest.TempDir() as directory:
    root = database(directory)
    with zvtest.DnsNamespace(directory, RECORDS) as ns:
        nginx = zvtest.Nginx(directory, {}, server="""        default_type text/plain;
        location / { return 200 "origin $host$request_uri\\n"; }
""")
        try:
            with zvtest.Proxy(configuration(root, "bl.example"), checks=checks,
                              wrapper=ns.command([])) as proxy:
                check_dnsbl(proxy, ns, nginx.port)
                check_urlbl(proxy, nginx.port)
                check_page(proxy)
            with zvtest.Proxy(configuration(root, "", allow="adult"), checks=checks,
                              wrapper=ns.command([])) as proxy:
                check_allowed(proxy, ns, nginx.port)
        finally:
            nginx.stop()
checks.finish()
