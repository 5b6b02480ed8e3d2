"""Listeners: the -L address and the enabled Listen items of the "network"
section are opened at start-up and logged, a disabled item opens nothing,
clients can connect, and SIGTERM still ends the daemon with status 0."""

import socket

import zvtest

checks = zvtest.Checks()


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3):
            return True
    except OSError:
        return False


def listen_item(enabled, port):
    return (f"    <listen>\n      <enabled>{enabled}</enabled>\n      <comment></comment>\n"
            f"      <port>{port}</port>\n      <ip>127.0.0.1</ip>\n    </listen>\n")


def check_listeners():
    disabled_port = zvtest.free_port()
    config = ("<zelvantor>\n  <network>\n" + listen_item("true", "%%PORT_ITEM%%") +
              listen_item("false", disabled_port) + "  </network>\n</zelvantor>\n")
    with zvtest.Proxy(config, ports=["item"], checks=checks) as proxy:
        option_port, item_port = proxy.port, proxy.ports["item"]
        checks.expect(proxy.wait_log("proxy hostname:"), "start-up logged")
        checks.expect(proxy.wait_log(f"listening on 127.0.0.1:{option_port}\n"),
                      f"-L: \"listening on 127.0.0.1:{option_port}\" logged")
        checks.expect(connects(option_port), "-L: a client connects")
        checks.expect(proxy.wait_log(f"listening on 127.0.0.1:{item_port}\n"),
                      f"Listen item: \"listening on 127.0.0.1:{item_port}\" logged")
        checks.expect(connects(item_port), "Listen item: a client connects")
        checks.expect(f":{disabled_port}\n" not in proxy.native() and not connects(disabled_port),
                      "disabled Listen item: nothing opened")
        status = proxy.stop()
        checks.expect(status == 0, f"SIGTERM: exit status 0, got {status}")
        checks.expect(not connects(option_port), "after SIGTERM: the listener is gone")


check_listeners()
checks.finish()
