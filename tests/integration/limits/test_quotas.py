"""Limits end to end against nginx, one daemon for all checks; each client
address gets its own profile from the access rules: a request quota, download
and upload quotas, a blocked window and the same with the limits bypass,
download rates per connection and shared, and a kept-alive connection that
leaves its rate behind."""

import concurrent.futures

import zvtest
from limitstest import clients, curl, limit_rule as rule, limits_section, timed

checks = zvtest.Checks()

REQ, DOWN, UP, BLOCKED, BYPASS, RATE, SHARED = (f"127.0.0.{n}" for n in range(2, 9))
FILES = {"hello.txt": "hello\n", "f500.bin": "x" * 500, "f600.bin": "x" * 600,
         "f1000.bin": "x" * 1000, "f1001.bin": "x" * 1001, "f60k.bin": "x" * 60000,
         "f40k.bin": "x" * 40000, "slow/f60k.bin": "x" * 60000}


def configuration():
    access = clients({REQ: "req", DOWN: "down", UP: "up", BLOCKED: "blocked", BYPASS: "blocked",
                      RATE: "rate", SHARED: "shared"}, {BYPASS: "limits"})
    # A request for a path with "slow" in it gets the profile "rate" too.
    profiles = ("<profiles><rule><enabled>true</enabled><path>/slow/</path>"
                "<add_profiles>rate</add_profiles></rule></profiles>")
    limits = limits_section(
        rule(profiles="req", request_quota="3"),
        rule(profiles="down", download_quota="1000"),
        rule(profiles="up", upload_quota="999"),
        rule(profiles="blocked", block="true"),
        rule(profiles="rate", rate="50000"),
        rule(profiles="rate", rate="20000"),
        # Without a rate: the cap of the rules before stays.
        rule(profiles="rate", comment="no rate"),
        rule(profiles="shared", rate="20000", flags="shared_rate"))
    return zvtest.configuration({"access": access, "profiles": profiles, "limits": limits})


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def check_request_quota(proxy, url):
    answers, bodies = curl(proxy, [url] * 4, interface=REQ)
    codes = [code for code, _, _ in answers]
    checks.expect(codes == [200, 200, 200, 404], f"request quota 3: 200 200 200 404, got {codes}")
    checks.expect(len(bodies) == 4 and "Request limit exceeded" in bodies[3],
                  f"the maxrequests page: {bodies[-1][:200]!r}")
    answers, _ = curl(proxy, url, interface=REQ)
    checks.expect(answers and answers[0][0] == 404, "the quota stays used up")


def check_download_quota(proxy, base):
    names = ("f1001", "f500", "f600", "f500", "f500")
    answers, bodies = curl(proxy, [f"{base}/{name}.bin" for name in names], interface=DOWN)
    checks.expect(len(answers) == len(names), f"an answer each: {answers}")
    if len(answers) < len(names):
        return
    refused = ["Download transfer limit exceeded" in body and "xxx" not in body for body in bodies]
    checks.expect(refused[0], f"1001 bytes refused before the body: {bodies[0][:200]!r}")
    checks.expect(answers[1][0] == 200 and bodies[1] == "x" * 500,
                  f"500 bytes pass: {answers[1]} {len(bodies[1])}")
    checks.expect(refused[2], f"then 600 bytes are refused: {bodies[2][:200]!r}")
    checks.expect(bodies[3] == "x" * 500, f"exactly the 500 left pass whole: {len(bodies[3])}")
    checks.expect(refused[4], f"and nothing is left: {bodies[4][:200]!r}")
    checks.expect(proxy.wait_log("limits: transfer would exceed transfer limit"),
                  "the refusal is logged")


def check_upload_quota(proxy, directory, base):
    results = []
    for size in (1000, 500, 600):
        path = zvtest.write(f"{directory}/up{size}", "y" * size)
        _, bodies = curl(proxy, f"{base}/u", "--data-binary", f"@{path}", interface=UP)
        results.append(bodies[0] if bodies else "")
    checks.expect("Upload transfer limit exceeded" in results[0],
                  f"1000 bytes refused: {results[0][:200]!r}")
    checks.expect(results[1] == "ok", f"500 bytes pass: {results[1][:200]!r}")
    checks.expect("Upload transfer limit exceeded" in results[2],
                  f"then 600 bytes are refused: {results[2][:200]!r}")


def check_blocked(proxy, url):
    access_before = len(records(proxy.access_log))
    extended_before = len(records(proxy.extended_log))
    answers, bodies = curl(proxy, url, interface=BLOCKED)
    checks.expect(answers and answers[0][0] == 404 and "Page Blocked" in bodies[0],
                  f"blocked: the blocked page with 404, got {answers} {bodies[:1]!r}")
    checks.expect(proxy.wait_log("blocked: time limit restrictions"), "the block is logged")
    zvtest.wait_until(lambda: len(records(proxy.extended_log)) > extended_before, 5)
    access = records(proxy.access_log)[access_before:]
    extended = records(proxy.extended_log)[extended_before:]
    checks.expect(len(access) == 1 and " TCP_DENIED/404 " in access[0] and url in access[0],
                  f"one access record of the refusal: {access}")
    checks.expect(len(extended) == 1 and "limit-section time limit restrictions" in extended[0],
                  f"one extended record naming the limit: {extended}")
    answers, bodies = curl(proxy, [url] * 5, interface=BYPASS)
    checks.expect([code for code, _, _ in answers] == [200] * 5 and bodies == ["hello\n"] * 5,
                  f"the same profile with the limits bypass passes five times: {answers}")


def check_rates(proxy, base):
    free, _ = curl(proxy, f"{base}/f60k.bin")
    limited, bodies = curl(proxy, f"{base}/f60k.bin", interface=RATE)
    if not free or not limited:
        checks.expect(False, f"both downloads answered: {free} {limited}")
        return
    free_s, limited_s = free[0][1], limited[0][1]
    print(f"60000 bytes: unlimited {free_s:.3f} s, at 20000 B/s {limited_s:.3f} s, "
          f"ratio {limited_s / max(free_s, 0.001):.0f}x")
    checks.expect(len(bodies[0]) == 60000, f"the whole body: {len(bodies[0])}")
    checks.expect(limited_s >= 2.4, f"60000 bytes at the lowest rate 20000 B/s take >= 2.4 s: "
                                    f"{limited_s:.2f}")
    checks.expect(limited_s >= 3 * free_s, f"and 3 times the unlimited {free_s:.3f} s")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        wall, results = timed(lambda: list(pool.map(
            lambda _: curl(proxy, f"{base}/f40k.bin", interface=SHARED), range(2))))
    sizes = [len(bodies[0]) if bodies else 0 for _, bodies in results]
    print(f"two parallel 40000-byte downloads sharing 20000 B/s: {wall:.3f} s")
    checks.expect(sizes == [40000, 40000], f"both bodies whole: {sizes}")
    checks.expect(wall >= 3.2, f"two 40000-byte downloads sharing 20000 B/s take >= 3.2 s: "
                               f"{wall:.2f}")


def check_rate_left_behind(proxy, base):
    answers, bodies = curl(proxy, [f"{base}/slow/f60k.bin", f"{base}/f60k.bin"])
    checks.expect(len(answers) == 2 and answers[1][2] == 0,
                  f"the second request went on the same connection: {answers}")
    if len(answers) < 2:
        return
    print(f"kept-alive connection: limited {answers[0][1]:.3f} s, then {answers[1][1]:.3f} s")
    checks.expect(answers[0][1] >= 2.4, f"the first request is limited: {answers[0][1]:.2f}")
    checks.expect(answers[1][1] < 1 and len(bodies[1]) == 60000,
                  f"the next request that no rule limits is fast again: {answers[1][1]:.2f}")


with zvtest.TempDir() as directory:
    with zvtest.Nginx(directory, FILES, server='location = /u { return 200 "ok"; }') as nginx:
        base = f"http://127.0.0.1:{nginx.port}"
        with zvtest.Proxy(configuration(), checks=checks) as proxy:
            check_request_quota(proxy, f"{base}/hello.txt")
            check_download_quota(proxy, base)
            check_upload_quota(proxy, directory, base)
            check_blocked(proxy, f"{base}/hello.txt")
            check_rates(proxy, base)
            check_rate_left_behind(proxy, base)
checks.finish()
