"""Keep-alive load through the proxy: ab -k -n 20000 -c 50 against an nginx
origin. Every request is answered, none fails, and each has exactly one
access-log record."""

import re

import zvtest

REQUESTS, CONCURRENCY = 20000, 50

checks = zvtest.Checks()


def access_records(proxy):
    return sum(1 for line in zvtest.read(proxy.access_log).splitlines()
               if line and not line.startswith("#"))


with zvtest.TempDir() as directory, \
        zvtest.Nginx(directory, {"1k.bin": "x" * 1024}) as nginx, \
        zvtest.Proxy(zvtest.configuration(), checks=checks) as proxy:
    before = access_records(proxy)
    url = f"http://127.0.0.1:{nginx.port}/1k.bin"
    out = zvtest.run(["ab", "-k", "-q", "-s", "10", "-n", str(REQUESTS), "-c", str(CONCURRENCY),
                      "-X", f"127.0.0.1:{proxy.port}", url], timeout=60).stdout

    def figure(name):
        match = re.search(rf"^{name}:\s+(\d+)", out, re.M)
        return int(match.group(1)) if match else None

    checks.expect(figure("Complete requests") == REQUESTS, f"ab completed {REQUESTS} requests")
    checks.expect(figure("Failed requests") == 0, "no request failed")
    checks.expect(figure("Non-2xx responses") is None, "every answer is a 200")
    checks.expect(figure("Keep-Alive requests") == REQUESTS, "every request kept the connection")
    expected = before + REQUESTS
    zvtest.wait_until(lambda: access_records(proxy) >= expected, 10)
    checks.expect(access_records(proxy) == expected,
                  f"one access record per request: {access_records(proxy) - before}")
    print(re.search(r"^Time taken for tests:.*$", out, re.M).group(0) if "Time taken" in out
          else out)
checks.finish()
