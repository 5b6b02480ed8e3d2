"""What an administrator meets when a start goes wrong: each case is a row
with its exit status, the reason it prints and its effect. A daemon's caller
returns only once the daemon serves, or prints why it does not and returns 1;
a proxy that could open no port does not run; a refused value in the file
stops the start with the section, element, line and reason; a malformed file
is one line, never a fatal assertion."""

import ctypes
import os
import socket
import time

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()
SECTION = os.path.join(args.source, "data", "section.xml")

# Daemons are re-parented here, so a test can see that none is left behind.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def leftovers(seconds=3):
    """Pids of daemon processes still running once the exits are collected."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return []
        if pid == 0:
            time.sleep(0.05)
    alive = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and zvtest.proc_status(entry, "PPid") == [str(os.getpid())]:
            alive.append(int(entry))
    return alive


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    leftovers(1)


def network(port, ip="127.0.0.1"):
    return ("<network>\n    <listen>\n      <enabled>true</enabled>\n      <comment></comment>\n"
            f"      <port>{port}</port>\n      <ip>{ip}</ip>\n    </listen>\n  </network>")


def url_filter(host):
    return ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
            "<template_name></template_name><deny><enabled>true</enabled><comment></comment>"
            f"<profiles></profiles><host>{host}</host><path></path><addresses></addresses>"
            "<template_name></template_name></deny></url-filtering>")


def start(dir, config_text, daemon=True, extra=()):
    config = zvtest.write(os.path.join(dir, "zelvantor.xml"), config_text)
    native = os.path.join(dir, "native.log")
    command = [args.daemon, "-c", config, "-s", SECTION, "-l", native,
               "-r", os.path.join(dir, "perf.log"), "-m", dir + "/", *extra]
    if not daemon:
        command.insert(1, "-f")
    began = time.monotonic()
    result = zvtest.run(command, timeout=30)
    result.seconds = time.monotonic() - began
    result.native = zvtest.read(native)
    return result


busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen()
busy_port = busy.getsockname()[1]

ROWS = [
    # name, configuration, daemon?, extra options, pid file, exit status,
    # texts on standard error (daemon) or in the native log (foreground)
    ("pid file in a folder that does not exist", zvtest.configuration(), True,
     ["-L", "127.0.0.1:%(port)d", "-p", "%(dir)s/nosuch/z.pid"], 1,
     ["the pid file %(dir)s/nosuch/z.pid cannot be written: No such file or directory"]),
    ("malformed configuration, daemon", "<zelvantor>\n<access>\n</zelvantor>\n", True,
     ["-L", "127.0.0.1:%(port)d"], 1,
     ["error: configuration file %(dir)s/zelvantor.xml not loaded: line 2: "
      "XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=access\n"]),
    ("malformed configuration, foreground", "<zelvantor>\n<access>\n</zelvantor>\n", False,
     ["-L", "127.0.0.1:%(port)d"], 1,
     ["error: configuration file %(dir)s/zelvantor.xml not loaded: line 2: "
      "XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=access\n"]),
    ("busy port and no other listener", zvtest.configuration(), True,
     ["-L", f"127.0.0.1:{busy_port}"], 1,
     [f"no listener could be opened (failed to bind to 127.0.0.1:{busy_port}: "
      "Address already in use)"]),
    ("port 99999 in the file", zvtest.configuration({"network": network(99999)}), True,
     ["-L", "127.0.0.1:%(port)d"], 1,
     ["flawed XML file, section network, element listen: port must be a port from 1 to 65535, "
      "or -1 for none, but it is given value 99999 (line ",
      ": 99999 is outside 1-65535)"]),
    ("address 1.2.3 in the file", zvtest.configuration({"network": network(3128, "1.2.3")}),
     False, ["-L", "127.0.0.1:%(port)d"], 1,
     ['ip must be an IPv4 address such as 192.0.2.1, but it is given value 1.2.3 (line ',
      ': "1.2.3" does not parse)']),
    ("uncompilable host expression in the file",
     zvtest.configuration({"url-filtering": url_filter("([a-z")}), True,
     ["-L", "127.0.0.1:%(port)d"], 1,
     ["section url-filtering, element deny: host must be a regular expression, but it is "
      "given value ([a-z (line ", ": missing terminating ] for character class at offset 5)"]),
]


def check_row(name, config_text, daemon, extra, status, texts):
    with zvtest.TempDir() as dir:
        fill = {"dir": dir, "port": zvtest.free_port()}
        result = start(dir, config_text, daemon, [e % fill for e in extra])
        said = result.stderr if daemon else result.native
        checks.expect(result.returncode == status,
                      f"{name}: exit status {status}, got {result.returncode} ({result.stderr!r})")
        for text in texts:
            checks.expect(text % fill in said, f"{name}: says {text % fill!r}, got {said!r}")
        checks.expect("System Unstable" not in result.native + result.stdout + result.stderr,
                      f"{name}: no fatal assertion")
        left = leftovers()
        checks.expect(not left, f"{name}: no process left, got {left}")
        kill_all(left)


for row in ROWS:
    check_row(*row)


# A start that works: the caller returns once the port takes clients and the
# pid file is written; a second start under that pid file says who runs.
with zvtest.TempDir() as dir:
    port = zvtest.free_port()
    pidfile = os.path.join(dir, "z.pid")
    options = ["-L", f"127.0.0.1:{port}", "-p", pidfile]
    first = start(dir, zvtest.configuration(), True, options)
    checks.expect(first.returncode == 0 and first.stderr == "",
                  f"daemon start: 0 and nothing said, got {first.returncode} {first.stderr!r}")
    checks.expect(zvtest.listening(port), "daemon start: listening once its caller returned")
    pid = int(zvtest.read(pidfile) or 0)
    checks.expect(pid > 0 and os.path.exists(f"/proc/{pid}"), "daemon start: pid file written")
    checks.expect(first.seconds < 10, f"daemon start: quick, took {first.seconds:.1f} s")

    second = start(dir, zvtest.configuration(), True, ["-L", f"127.0.0.1:{zvtest.free_port()}",
                                                      "-p", pidfile])
    checks.expect(second.returncode == 1
                  and f"already running: pid {pid} (pid file {pidfile})" in second.stderr,
                  f"second start: 1 and who runs, got {second.returncode} {second.stderr!r}")
    checks.expect(zvtest.read(pidfile) == f"{pid}\n", "second start: the pid file is kept")
    if pid > 0:
        os.kill(pid, 15)
    zvtest.wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                      zvtest.proc_status(pid, "State")[0] == "Z", 10)
    kill_all(leftovers())

busy.close()
checks.finish()
