"""The example configuration starts the daemon: it loads, names the proxy
after its "general" section and leaves the listening to -L."""

import zvtest

checks = zvtest.Checks()

with zvtest.Proxy(zvtest.configuration(), checks=checks) as proxy:
    checks.expect(proxy.wait_log("proxy hostname: localhost\n"),
                  "the host name of the general section is logged")
    listening = [line for line in proxy.native().splitlines() if "listening on " in line]
    checks.expect(len(listening) == 1 and listening[0].endswith(f" 127.0.0.1:{proxy.port}"),
                  f"only the -L address is opened, got {listening}")
    status = proxy.stop()
    checks.expect(status == 0, f"SIGTERM: exit status 0, got {status}")
checks.finish()
