"""A limit rule's time window against the daemon's local clock: with hours
9 to 16 and a request quota of 1, at 16:59:5x local time the second request
is refused, and after 17:00 the rule no longer applies. The daemon's local
time is set through a POSIX TZ whose offset puts it just before the end of
the window."""

import os
import time

import zvtest
from limitstest import clients, curl, limit_rule as rule, limits_section

checks = zvtest.Checks()

DAY = 86400
# Local time of day at the start, a few seconds before the window ends.
START = 16 * 3600 + 59 * 60 + 50


def tz_for(local_seconds):
    """A POSIX TZ under which the local time of day is now local_seconds
    (POSIX offsets run west: local = UTC - offset)."""
    offset = (int(time.time()) % DAY - local_seconds) % DAY
    if offset >= DAY // 2:
        offset -= DAY
    sign = "-" if offset < 0 else "+"
    hours, rest = divmod(abs(offset), 3600)
    return f"ZVT{sign}{hours:02d}:{rest // 60:02d}:{rest % 60:02d}"


def local_seconds(tz_offset_start):
    """Seconds of local day now, for the TZ set at tz_offset_start."""
    return START + (time.monotonic() - tz_offset_start)


limits = limits_section(rule(profiles="worker", hours="9,16", recurring="true",
                             request_quota="1"))
config = zvtest.configuration({"access": clients({"127.0.0.1": "worker"}), "limits": limits})

with zvtest.TempDir() as directory:
    with zvtest.Nginx(directory, {"hello.txt": "hello\n"}) as nginx:
        url = f"http://127.0.0.1:{nginx.port}/hello.txt"
        os.environ["TZ"] = tz_for(START)
        set_at = time.monotonic()
        try:
            with zvtest.Proxy(config, checks=checks) as proxy:
                answers, _ = curl(proxy, [url, url])
                before = local_seconds(set_at)
                checks.expect(before < 17 * 3600, f"both requests inside the window: {before:.1f}")
                codes = [code for code, _, _ in answers]
                checks.expect(codes == [200, 404], f"quota 1 at 16:59:5x: 200 404, got {codes}")
                # Past 17:00 by a little more than the reset timer's second.
                time.sleep(max(0.0, 17 * 3600 + 1.5 - local_seconds(set_at)))
                answers, _ = curl(proxy, url)
                codes = [code for code, _, _ in answers]
                checks.expect(codes == [200], f"after 17:00 the next request passes: {codes}")
                print(f"window: refused until {before - START:.1f} s after the start, served "
                      f"{local_seconds(set_at) - START:.1f} s after it (the window ended at 10 s)")
        finally:
            del os.environ["TZ"]
checks.finish()
