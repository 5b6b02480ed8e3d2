"""The "proxytest" command through an HTTP parent: through squid the page
shows the request as squid forwarded it back to the proxy (squid's Via line
in it, the client's credentials masked) and squid logs the probe; a parent
that answers itself and never connects back is named as such once the
general time-out has passed. The page for a direct route is in
test_status."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "forward"))

import ifacetest  # noqa: E402
import zvtest  # noqa: E402
from ifacetest import curl  # noqa: E402
from parents import ScriptedParent, Squid, forward_section, rule, squid_installed  # noqa: E402

checks = zvtest.Checks()
REPLACE = [("<permissions>interface,proxy,transparent<",
            "<permissions>interface,proxy,transparent,urlcommands<"),
           ("<timeout>60</timeout>", "<timeout>3</timeout>")]


def start(parent_port):
    sections = {"forward": forward_section([rule("127.0.0.1", parent_port, protocols="http")])}
    return ifacetest.start(sections, checks=checks, replace=REPLACE)


def probe(proxy, path):
    return curl(proxy, f"http://xx--proxytest.localhost:1{path}", client="127.0.0.3",
                extra=("-H", "Proxy-Authorization: Basic c2VjcmV0OnB3"))


if squid_installed(checks):
    squid = Squid("127.0.0.1", "basic", rules="http_access allow local\n")
    try:
        checks.expect(squid.start(), "squid answers")
        with start(squid.port) as proxy:
            r = probe(proxy, "/t<x>")
            head = re.search(r"<pre>(.*?)</pre>", r.body, re.S)
            head = head.group(1) if head else ""
            checks.expect(r.status == 200 and "<title>Proxy test for localhost/t&lt;x&gt;</title>"
                          in r.body and '<table class="centerdialog">' in r.body
                          and f"Headers received from 127.0.0.1:{squid.port}" in r.body
                          and re.search(r"^GET / HTTP/1\.1", head, re.M)
                          and re.search(r"^Via: .*\(squid", head, re.M | re.I)
                          and "c2VjcmV0OnB3" not in r.body, f"through squid: {r.body[-700:]!r}")
            def probes():
                return [w for w in squid.records("", "http://127.0.0.1:") if w[5] == "GET"]
            zvtest.wait_until(probes, 3)
            checks.expect(len(probes()) == 1,
                          f"squid logged the probe: {zvtest.read(squid.access_log)!r}")
            # The next request is served as usual.
            r = curl(proxy, "http://xx--proxytest.localhost:1/", client="127.0.0.3")
            checks.expect("Headers received from" in r.body, "a second probe")
    finally:
        squid.close()

with ScriptedParent() as parent, start(parent.port) as proxy:
    r = probe(proxy, "/")
    checks.expect(r.status == 200 and f"127.0.0.1:{parent.port} failed to connect back" in r.body
                  and len(parent.received(1)) == 1, f"a parent that answers itself: {r.body[-400:]!r}")

checks.finish()
