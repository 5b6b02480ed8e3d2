"""PAM rules end to end, with pam_wrapper and pam_matrix: the machine's own
PAM stack is never used. Challenges, right and wrong passwords, refusals
remembered by the password cache, a cached login answered without PAM and
asked again once its entry expired, -P 0:0, and a module that never answers
(the login is refused once the connection's time-out has passed, and not
remembered as refused)."""

import os
import shutil
import time
from concurrent.futures import ThreadPoolExecutor

import zvtest
from accesstest import Origin, curl
from zvtest import access_rule as rule, access_section as access

checks = zvtest.Checks()

WRAPPER = "libpam_wrapper.so"
MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
EXEC = "/usr/lib/x86_64-linux-gnu/security/pam_exec.so"
SERVICE = f"zelvantor-test-{os.getpid()}"
# A stack whose back-end hangs: its module waits for a program that sleeps.
SLOW_SERVICE = f"{SERVICE}-slow"
SLOW_TIMEOUT = 2
STRAYS_MAX = 16
# Short lifetime so that one expiry fits the test.
LIFETIME = 3
PARALLEL = 12


def pam_environment(directory):
    """The service and password files in directory and the environment that
    makes PAM read them."""
    passdb = zvtest.write(os.path.join(directory, "passdb"),
                          f"alice:secret:{SERVICE}\ncarol:pw:{SERVICE}\nstaff1:pw:{SERVICE}\nxstaff:pw:{SERVICE}\n" +
                          "".join(f"user{i}:pw{i}:{SERVICE}\n" for i in range(PARALLEL)))
    zvtest.write(os.path.join(directory, SERVICE),
                 f"auth required {MATRIX} passdb={passdb}\n"
                 f"account required {MATRIX} passdb={passdb}\n")
    zvtest.write(os.path.join(directory, SLOW_SERVICE),
                 f"auth required {EXEC} /bin/sleep 20\n"
                 f"account required {MATRIX} passdb={passdb}\n")
    return {**os.environ, "LD_PRELOAD": WRAPPER, "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": directory}


def wrapper_active(env):
    """Only the wrapped stack knows alice: without it PAM would fall back to
    the machine's own configuration, which the test must never reach."""
    ok = zvtest.run(["pamtester", SERVICE, "alice", "authenticate"], input="secret\n", env=env)
    bad = zvtest.run(["pamtester", SERVICE, "alice", "authenticate"], input="nope\n", env=env)
    return ok.returncode == 0 and bad.returncode != 0


def count(proxy, text):
    return proxy.native().count(text)


def check_logins(proxy, origin):
    status, head, _ = curl(proxy, origin.url())
    checks.expect(status == 407 and 'Proxy-Authenticate: Basic realm="proxy.test"' in head,
                  f"no credentials: 407 with the realm, got {status}")

    status, _, body = curl(proxy, origin.url(), user="alice:secret")
    checks.expect(status == 200 and body == "hello\n", f"right password: served, got {status}")
    checks.expect(proxy.wait_log("[IP:127.0.0.1] PAM: authentication succeeded for alice"),
                  "the PAM login is logged")
    checks.expect(zvtest.wait_for(proxy.access_log, "alice@127.0.0.1"),
                  "the access record names the user")

    for attempt in (1, 2):
        status, _, _ = curl(proxy, origin.url(), user="alice:wrong")
        checks.expect(status == 407, f"wrong password, try {attempt}: 407, got {status}")
    checks.expect(proxy.wait_log("PAM authentication failed for alice@127.0.0.1"),
                  "the refusal by PAM is logged")
    checks.expect("[pam: 7: PAM_AUTH_ERR] Authentication failure" in proxy.native(),
                  "with the PAM result")
    checks.expect(proxy.wait_log("security: authentication failed for alice@127.0.0.1 by cache"),
                  "the second try is refused from the cache")
    checks.expect(count(proxy, "PAM authentication failed for alice") == 1,
                  "PAM asked once for the wrong password")
    checks.expect("wrong" not in proxy.native(), "no password in the log")

    for user, expected in (("staff1:pw", 200), ("xstaff:pw", 407)):
        status, _, _ = curl(proxy, origin.url(), user=user, interface="127.0.0.2")
        checks.expect(status == expected, f"user expression ^staff, {user}: {expected}, got {status}")


def check_parallel_logins(proxy, origin):
    def login(i):
        return curl(proxy, origin.url(), user=f"user{i}:pw{i}")[0]

    with ThreadPoolExecutor(PARALLEL) as pool:
        statuses = list(pool.map(login, range(PARALLEL)))
    checks.expect(statuses == [200] * PARALLEL, f"parallel PAM logins all served: {statuses}")


def check_cache_life(proxy, origin):
    # A user of its own, logged in just now: the logins before may have
    # outlived the lifetime on a busy machine.
    succeeded = "PAM: authentication succeeded for carol"
    curl(proxy, origin.url(), user="carol:pw")
    checks.expect(zvtest.wait_until(lambda: count(proxy, succeeded) == 1, 5),
                  "carol's first login is asked of PAM")
    before = count(proxy, succeeded)
    status, _, _ = curl(proxy, origin.url(), user="carol:pw")
    checks.expect(status == 200 and count(proxy, succeeded) == before,
                  "a cached login is answered without PAM")
    # Unused past its lifetime, the entry goes at a cleaning run.
    time.sleep(2 * LIFETIME + 0.5)
    status, _, _ = curl(proxy, origin.url(), user="carol:pw")
    checks.expect(status == 200 and proxy.wait_log(succeeded) and
                  zvtest.wait_until(lambda: count(proxy, succeeded) == before + 1, 5),
                  "an expired login is asked of PAM again")


def check_lookups_off(origin, env):
    config = access(True, allow=[rule(ip="127.0.0.1", pam="true", permissions="proxy")])
    with zvtest.Proxy(zvtest.configuration({"access": config}), checks=checks,
                      options=["-x", SERVICE, "-H", "proxy.test", "-P", "0:0"]) as proxy:
        for _ in range(2):
            curl(proxy, origin.url(), user="alice:wrong")
        checks.expect(zvtest.wait_until(
            lambda: count(proxy, "PAM authentication failed for alice") == 2, 5),
            "with -P 0:0 every try goes to PAM")


def check_unanswered(origin):
    general = zvtest.example_section("general").replace(
        "<ctimeout>30</ctimeout>", f"<ctimeout>{SLOW_TIMEOUT}</ctimeout>")
    config = access(True, allow=[rule(ip="127.0.0.1", pam="true", permissions="proxy")])
    sections = {"access": config, "general": general}
    with zvtest.Proxy(zvtest.configuration(sections), checks=checks,
                      options=["-x", SLOW_SERVICE, "-H", "proxy.test"]) as proxy:
        for attempt in (1, 2):
            start = time.monotonic()
            status, _, _ = curl(proxy, origin.url(), user="alice:secret")
            waited = time.monotonic() - start
            checks.expect(status == 407 and waited < SLOW_TIMEOUT + 2.5,
                          f"PAM without answer, try {attempt}: 407 after the time-out, "
                          f"got {status} after {waited:.1f} s")
        unanswered = f"no answer within {SLOW_TIMEOUT} seconds for alice"
        checks.expect(zvtest.wait_until(lambda: count(proxy, unanswered) == 2, 5),
                      "each try asks PAM again: no answer is not a refusal to remember")
        # Calls given up on still run (each for 20 s); past their limit a
        # login is refused without waiting.
        with ThreadPoolExecutor(STRAYS_MAX) as pool:
            list(pool.map(lambda _: curl(proxy, origin.url(), user="alice:secret"),
                          range(STRAYS_MAX)))
        start = time.monotonic()
        status, _, _ = curl(proxy, origin.url(), user="alice:secret")
        checks.expect(status == 407 and time.monotonic() - start < 1.5 and
                      proxy.wait_log(f"PAM: {STRAYS_MAX} calls still unanswered"),
                      f"too many unanswered calls: refused at once, got {status}")
        status, _, _ = curl(proxy, origin.url())
        checks.expect(status == 407, f"the workers still answer: 407, got {status}")


if shutil.which("pamtester") is None:
    print("pamtester is missing: run scripts/setup.sh")
    checks.expect(False, "pamtester installed")
    checks.finish()

with zvtest.TempDir() as directory, Origin() as origin:
    env = pam_environment(directory)
    checks.expect(wrapper_active(env), "pam_wrapper answers for the test's service")
    if not checks.failures:
        saved = dict(os.environ)
        os.environ.update(env)  # the daemon inherits it
        try:
            config = access(True, allow=[rule(ip="127.0.0.1", pam="true", user="",
                                              permissions="proxy"),
                                         rule(ip="127.0.0.2", pam="true", user="^staff",
                                              permissions="proxy")])
            with zvtest.Proxy(zvtest.configuration({"access": config}), checks=checks,
                              options=["-x", SERVICE, "-H", "proxy.test", "-P",
                                       f"100:{LIFETIME}"]) as proxy:
                check_logins(proxy, origin)
                check_parallel_logins(proxy, origin)
                check_cache_life(proxy, origin)
            check_lookups_off(origin, env)
            check_unanswered(origin)
        finally:
            os.environ.clear()
            os.environ.update(saved)
checks.finish()
