"""Access rules end to end with curl: the default rule of deny-first order,
a rule for another client address, rule passwords with their challenges,
and a deny rule that credentials do not get around."""

import re

import zvtest
from accesstest import Origin, curl
from zvtest import access_rule as rule, access_section as access

checks = zvtest.Checks()


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def last_record(proxy, path, count_before):
    zvtest.wait_until(lambda: len(records(path)) > count_before, 5)
    lines = records(path)
    return lines[-1] if len(lines) > count_before else ""


def check_default_rule(origin):
    with zvtest.Proxy(zvtest.configuration({"access": access(False)}), checks=checks) as proxy:
        status, head, body = curl(proxy, origin.url())
        checks.expect(status == 200 and body == "hello\n",
                      f"deny first, no rules: served, got {status} {body!r}")
        record = last_record(proxy, proxy.access_log, 0)
        checks.expect("anonymous@127.0.0.1" in record, f"anonymous identity: {record}")


def check_other_address(origin):
    config = access(True, allow=[rule(ip="127.0.0.2", permissions="proxy")])
    with zvtest.Proxy(zvtest.configuration({"access": config}), checks=checks) as proxy:
        status, head, body = curl(proxy, origin.url())
        checks.expect(status == 200 and "hello" not in body and "Cache-Control: no-cache" in head,
                      f"127.0.0.1 refused with the noaccess page: {head!r}")
        checks.expect(proxy.wait_log(
            f"[IP:127.0.0.1] access policy has refused connection on port {proxy.port}"),
            "the refusal is logged")
        checks.expect(proxy.wait_log("[IP:127.0.0.1] Access Denied by Access Restrictions"),
                      "the page is logged")
        record = last_record(proxy, proxy.access_log, 0)
        checks.expect(" TCP_DENIED/200 " in record and f" GET {origin.url()} " in record,
                      f"access record with code, status and URL: {record}")
        extended = last_record(proxy, proxy.extended_log, 0)
        checks.expect('"access-section access policy restrictions"' in extended,
                      f"extended record names the filter: {extended}")
        status, _, body = curl(proxy, origin.url(), interface="127.0.0.2")
        checks.expect(status == 200 and body == "hello\n", f"127.0.0.2 served, got {status}")


def check_passwords(origin):
    config = access(True, allow=[rule(ip="127.0.0.1", user="bob", password="pw",
                                      permissions="proxy,transparent")])
    with zvtest.Proxy(zvtest.configuration({"access": config}), options=["-H", "proxy.test"],
                      checks=checks) as proxy:
        status, head, _ = curl(proxy, origin.url())
        checks.expect(status == 407, f"no credentials: 407, got {status}")
        record = last_record(proxy, proxy.access_log, 0)
        checks.expect("/407 " in record and f" GET {origin.url()} " in record,
                      f"the challenge's record has its status and URL: {record}")
        checks.expect(head.startswith("HTTP/1.1 407 Authentication required"), head)
        checks.expect('Proxy-Authenticate: Basic realm="proxy.test"' in head, head)
        checks.expect(re.search(r"^Content-Length: 0$", head, re.M) is not None, head)
        checks.expect("Connection: keep-alive" in head, head)
        for user, expected in (("bob:pw", 200), ("bob:x", 407), ("Bob:pw", 407)):
            status, _, body = curl(proxy, origin.url(), user=user)
            checks.expect(status == expected, f"{user}: {expected}, got {status}")
        before = len(records(proxy.access_log))
        curl(proxy, origin.url(), user="bob:pw")
        record = last_record(proxy, proxy.access_log, before)
        checks.expect("bob@127.0.0.1" in record, f"identity after the check: {record}")

        # The challenge keeps the connection: the retry goes on it.
        result = zvtest.run(["curl", "-sv", "--max-time", "5", "-x",
                             f"http://127.0.0.1:{proxy.port}", "--proxy-anyauth", "-U",
                             "bob:pw", origin.url()], timeout=10)
        checks.expect(result.stdout == "hello\n" and "Re-using existing connection" in
                      result.stderr, f"retry on the same connection: {result.stderr[-400:]}")

        # Origin-form: 401 for this host, whatever the credentials for another.
        url = f"http://127.0.0.1:{proxy.port}/x"
        for host in ("proxy.test", "www.other.test"):
            result = zvtest.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "5",
                                 "-u", "bob:pw", "-H", f"Host: {host}", url], timeout=10)
            if host == "proxy.test":
                checks.expect(not result.stdout.startswith("HTTP/1.1 401"),
                              f"origin-form to the realm accepted: {result.stdout[:60]!r}")
            else:
                checks.expect(result.stdout.startswith("HTTP/1.1 401 Authentication required")
                              and 'WWW-Authenticate: Basic realm="proxy.test"' in result.stdout,
                              f"origin-form for another host: 401, got {result.stdout!r}")


def check_deny_with_credentials(origin):
    config = access(False, deny=[rule(ip="127.0.0.1")])
    with zvtest.Proxy(zvtest.configuration({"access": config}), checks=checks) as proxy:
        for user in (None, "any:thing"):
            status, _, body = curl(proxy, origin.url(), user=user)
            checks.expect(status in (200, 404) and "hello" not in body,
                          f"denied with credentials {user}: got {status} {body[:40]!r}")
        status, _, body = curl(proxy, origin.url(), interface="127.0.0.2")
        checks.expect(status == 200 and body == "hello\n", f"127.0.0.2 not denied, got {status}")


with Origin() as origin:
    check_default_rule(origin)
    check_other_address(origin)
    check_passwords(origin)
    check_deny_with_credentials(origin)
checks.finish()
