"""Listeners: the -L address and the enabled Listen items of the "network"
section are opened at start-up and logged, a disabled item opens nothing,
clients can connect, and SIGTERM still ends the daemon with status 0."""

import os
import shutil
import signal
import socket
import subprocess

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3):
            return True
    except OSError:
        return False


def listen_item(enabled, port):
    return (f"    <listen>\n      <enabled>{enabled}</enabled>\n      <comment></comment>\n"
            f"      <port>{port}</port>\n      <ip>127.0.0.1</ip>\n    </listen>\n")


def check_listeners(tmp):
    section = os.path.join(tmp, "section.xml")
    shutil.copy(os.path.join(args.source, "data", "section.xml"), section)
    option_port, item_port, disabled_port = free_port(), free_port(), free_port()
    config = os.path.join(tmp, "zelvantor.xml")
    with open(config, "w") as f:
        f.write("<zelvantor>\n  <network>\n" + listen_item("true", item_port) +
                listen_item("false", disabled_port) + "  </network>\n</zelvantor>\n")
    native = os.path.join(tmp, "native.log")
    command = [args.daemon, "-f", "-c", config, "-s", section, "-l", native,
               "-p", os.path.join(tmp, "z.pid"), "-r", os.path.join(tmp, "perf.log"),
               "-m", tmp + "/", "-L", f"127.0.0.1:{option_port}"]
    with zvtest.Foreground(command, stderr=subprocess.DEVNULL) as process:
        checks.expect(zvtest.wait_for(native, "proxy hostname:"), "start-up logged")
        checks.expect(zvtest.wait_for(native, f"listening on 127.0.0.1:{option_port}\n"),
                      f"-L: \"listening on 127.0.0.1:{option_port}\" logged")
        checks.expect(connects(option_port), "-L: a client connects")
        checks.expect(zvtest.wait_for(native, f"listening on 127.0.0.1:{item_port}\n"),
                      f"Listen item: \"listening on 127.0.0.1:{item_port}\" logged")
        checks.expect(connects(item_port), "Listen item: a client connects")
        checks.expect(f":{disabled_port}\n" not in zvtest.read(native) and not connects(disabled_port),
                      "disabled Listen item: nothing opened")
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=10)
        checks.expect(status == 0, f"SIGTERM: exit status 0, got {status}")
        checks.expect(not connects(option_port), "after SIGTERM: the listener is gone")


with zvtest.TempDir() as tmp:
    check_listeners(tmp)
checks.finish()
