"""The interface's status pages end to end, in one daemon: the requests in
progress (with a slow transfer whose URL holds markup), the DNS cache, the
caller's own headers (escaped, credentials masked), the log ring's filter
and controls, and the pool of idle upstream connections; then the
per-request debug pages of URL commands."""

import os
import re
import socket
import time

import ifacetest
import zvtest
from ifacetest import HOST, curl

checks = zvtest.Checks()
REF = f"http://{HOST}/"


def page(proxy, path, data=None, extra=()):
    return curl(proxy, f"http://{HOST}/{path}", client="127.0.0.3", referer=REF, data=data,
                extra=extra)


def rows(body, start=None):
    """The data rows' cell texts of the first list, or of the list that
    holds start."""
    if start is not None:
        body = body[body.rindex('<table class="list">', 0, body.index(start)):]
    table = body[body.index('<table class="list">'):]
    table = table[:table.index("</table>")]
    return [re.findall(r"<td>(.*?)</td>", row, re.S)
            for row in re.findall(r'<tr class="list(?:even|odd)">(.*?)</tr>', table, re.S)]


def classes(body):
    return re.findall(r'<tr class="(list(?:even|odd))">', body)


with zvtest.TempDir() as tmp:
    nginx = zvtest.Nginx(tmp, {"a.txt": "hello", "slow/<i>.bin": b"x" * 60000,
                               "p.html": '<i><b><u>w</u></b></i><div><p class=a>x</p><p>y y</p>'
                                         '</div><b t="a&b">z</b>'},
                         server="        location /slow/ { limit_rate 2k; }\n")
    commands = [("<permissions>interface,proxy,transparent<",
                 "<permissions>interface,proxy,transparent,urlcommands<")]
    with nginx, ifacetest.start(checks=checks, replace=commands) as proxy:
        origin = f"http://localhost:{nginx.port}"

        # Nothing resolved yet: the heads only.
        r = page(proxy, "dnscache")
        checks.expect(r.status == 200 and "<td>Hostname</td><td>IP address</td><td>Age</td>"
                      in r.body and rows(r.body) == [], f"empty DNS cache: {r.body[-400:]!r}")

        # Alone, the page sees only its own request.
        r = page(proxy, "connections")
        found = rows(r.body)
        checks.expect(len(found) == 1 and found[0][1] == "127.0.0.3" and found[0][3] == "GET"
                      and "/connections" in found[0][4] and "Client pool" in r.body
                      and "<b>Transferring</b>" in r.body, f"one request in progress: {found}")

        # A slow transfer beside it; its URL's markup is shown as text.
        slow = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        try:
            slow.sendall(f"GET {origin}/slow/<i>.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
                         .encode())
            slow.recv(4096)
            r = page(proxy, "connections")
            found = rows(r.body)
            checks.expect(len(found) == 2 and any("/slow/&lt;i&gt;.bin" in row[4] for row in found)
                          and "<i>" not in r.body, f"slow transfer listed escaped: {found}")
        finally:
            slow.close()

        # A fetch fills the DNS cache and parks its upstream connection.
        r = curl(proxy, f"{origin}/a.txt", client="127.0.0.3")
        checks.expect(r.status == 200 and r.body == "hello", f"origin fetch: {r.status}")
        found = rows(page(proxy, "dnscache").body)
        checks.expect(len(found) == 1 and found[0][:2] == ["localhost", "127.0.0.1"]
                      and 0 <= int(found[0][2]) < 30, f"DNS cache row: {found}")
        found = rows(page(proxy, "pool").body)
        checks.expect([row[:4] for row in found] == [["http", "localhost", str(nginx.port),
                                                      "(none)"]]
                      and int(found[0][4]) < 30, f"pool row: {found}")

        # Headers: escaped, credentials masked, one alternation over both lists.
        r = page(proxy, "headers", extra=("-H", "X-Probe: <b>&\"", "-H",
                                          "Proxy-Authorization: Basic c2VjcmV0OnB3",
                                          "-H", "Cookie: login=abc"))
        unfiltered = rows(r.body, "Unfiltered")
        checks.expect(["X-Probe", "&lt;b&gt;&amp;&quot;"] in unfiltered
                      and ["Proxy-Authorization", "Basic *****"] in unfiltered
                      and ["Cookie", "*****"] in unfiltered and "c2VjcmV0OnB3" not in r.body
                      and "login=abc" not in r.body, f"headers page: {unfiltered}")
        checks.expect("Filtered" in r.body and classes(r.body)[0] == "listeven"
                      and all(a != b for a, b in zip(classes(r.body), classes(r.body)[1:])),
                      "row classes alternate across both lists")

        # The log: newest first, a pattern without case, an uncompilable one.
        for word in ("markerone", "markertwo"):
            curl(proxy, f"http://{word}.invalid/", client="127.0.0.3")
        time.sleep(0.3)
        r = page(proxy, "log", data="pattern=MARKER")
        lines = [row[0] for row in rows(r.body)]
        first = next((i for i, l in enumerate(lines) if "markertwo" in l), None)
        second = next((i for i, l in enumerate(lines) if "markerone" in l), None)
        checks.expect(lines and all("marker" in l.lower() for l in lines)
                      and first is not None and second is not None and first < second
                      and 'name="pattern" size="80" value="MARKER"' in r.body
                      and "Regular expression match" in r.body, f"log filter: {lines}")
        r = page(proxy, "log", data="pattern=%28")
        checks.expect(any("markerone" in row[0] for row in rows(r.body)),
                      "an uncompilable pattern filters nothing")
        r = page(proxy, "log", data="pattern=%22%3E%3Cx&clear=on&size=50")
        checks.expect('name="size" size="10" value="50"' in r.body
                      and not any("markerone" in row[0] for row in rows(r.body))
                      and 'value="&quot;&gt;&lt;x"' in r.body,
                      f"cleared, resized, pattern escaped: {rows(r.body)}")
        page(proxy, "log", data="size=0")
        curl(proxy, "http://markerthree.invalid/", client="127.0.0.3")
        r = page(proxy, "log")
        checks.expect(rows(r.body) == [] and 'value="0"' in r.body, "size 0 turns the ring off")
        r = page(proxy, "log", data="size=notanumber")
        checks.expect('name="size" size="10" value="0"' in r.body, "a non-number reads as 0")

        # Debug pages: title host and path run together, escaped; credentials
        # masked in the variables too.
        auth = ("-H", "Proxy-Authorization: Basic c2VjcmV0OnB3", "-H", "X-Blank: a b<")
        cases = [
            ("variables", "/a.txt", "Variables for localhost/a.txt",
             ["<b>Name</b>", "CLIENT[x-blank]", "a&nbsp;b&lt;", "Basic&nbsp;*****"]),
            ("profiles", "/a.txt?<q>", "Active profiles for localhost/a.txt?&lt;q&gt;",
             ['<table class="list">']),
            ("mimeprofiles", "/a.txt", "Active profiles for localhost/a.txt",
             ['<table class="list">']),
            ("limits", "/a.txt", "Transfer limits for localhost/a.txt",
             ["<td>Download limit</td>", "<td>Upload limit</td>"]),
            ("proxytest", "/a.txt", "Proxy test for localhost/a.txt",
             ['<table class="centerdialog">', "Not forwarding through HTTP proxy"]),
            ("htmltree", "/p.html", "HTML tree for localhost/p.html", ['<table class="list">']),
        ]
        for command, path, title, parts in cases:
            r = curl(proxy, f"http://xx--{command}.localhost:{nginx.port}{path}",
                     client="127.0.0.3", extra=auth)
            checks.expect(r.status == 200 and f"<title>{title}</title>" in r.body
                          and r.header("Cache-Control") == "no-cache"
                          and all(part in r.body for part in parts)
                          and "c2VjcmV0OnB3" not in r.body and "<q>" not in r.body,
                          f"{command} page: {r.status} {r.body[:600]!r}")
        # The tree in document order, each child indented under its parent;
        # a closing tag makes the node before its opening tag the parent.
        r = curl(proxy, f"http://xx--htmltree.localhost:{nginx.port}/p.html", client="127.0.0.3")
        tree = re.findall(r'<td width="(\d+)"></td><td>(.*?)</td>', r.body)
        checks.expect(tree == [("0", "i "), ("36", "b "), ("72", "u "), ("72", '"w"'),
                               ("0", "div "), ("36", 'p class="a" '), ("36", '"x"'), ("0", "p "),
                               ("0", '"y&nbsp;y"'), ("36", 'b t="a&amp;b" '), ("36", '"z"')],
                      f"html tree: {tree}")
        r = curl(proxy, f"http://xx--limits.localhost:{nginx.port}/", client="127.0.0.3")
        limits = re.findall(r"limit</td><td>([^<]*)</td>", r.body)
        checks.expect(len(limits) == 2 and limits[0] == limits[1], f"no quota: {limits}")
        r = curl(proxy, f"http://xx--headers.localhost:{nginx.port}/a.txt", client="127.0.0.3",
                 extra=auth)
        checks.expect(r.status == 200 and "Proxy-Authorization: Basic *****" in r.body
                      and "c2VjcmV0OnB3" not in r.body, "headers page masks credentials")

checks.finish()
