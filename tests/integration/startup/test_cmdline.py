"""The command line: help, version, the checks before start-up with their
messages and exit statuses, and a foreground run ended by SIGTERM."""

import os
import re
import signal
import subprocess

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()
daemon = args.daemon
section = os.path.join(args.source, "data", "section.xml")


def run(words):
    """The daemon's result, or None when it did not end within the time."""
    try:
        return zvtest.run([daemon] + words, timeout=15)
    except subprocess.TimeoutExpired:
        return None


def is_help(text):
    return (text.startswith("\n") and f"\nUsage: {daemon} [options]\n\n" in text
            and text.endswith(" 134217728 = debug\n"))


def check_table(tmp):
    config = os.path.join(tmp, "zelvantor.xml")
    zvtest.write(config, "<zelvantor></zelvantor>\n")
    bad_section = os.path.join(tmp, "bad.xml")
    zvtest.write(bad_section, "<section>\n")
    nope = os.path.join(tmp, "nope")
    logs = ["-r", os.path.join(tmp, "perf.log"), "-m", tmp + "/"]
    help_ = object()
    cases = [
        ([], 0, help_),
        (["-h"], 0, help_),
        (["-h", "-L", "x"], 0, help_),
        (["-L", "127.0.0.1"], 1, help_),
        (["-L", "1234567890123456:80"], 1, help_),
        (["-P", "100"], 1, help_),
        (["-M", "a" * 256 + ":80"], 1, help_),
        (["-s", section], 1, "config file option missing\n"),
        (["-M", "masterhost", "-s", section], 1, "config file option missing\n"),
        (["-c", nope, "-s", section], 1, f"couldn't stat {nope}\n"),
        (["-c", nope], 1, f"couldn't stat {nope}\n"),
        (["-c", config], 1, "section file option missing\n"),
        (["-c", config, "-s", nope], 1, f"couldn't stat {nope}\n"),
        (["-M", "master.test:80", "-s", nope], 1, f"couldn't stat {nope}\n"),
        (["-f", "-u", "zv-no-such-user", "-c", config, "-s", section] + logs, 1,
         "getpwnam: unknown user\n"),
        (["-f", "-g", "zv-no-such-group", "-c", config, "-s", section] + logs, 1,
         "getgrnam: unknown group\n"),
    ]
    for words, status, message in cases:
        result = run(words)
        what = " ".join(words)[:80] or "no argument"
        if result is None:
            checks.expect(False, f"{what}: ended in time")
            continue
        checks.expect(result.returncode == status,
                      f"{what}: status {status}, got {result.returncode}")
        if message is help_:
            checks.expect(is_help(result.stderr), f"{what}: help on stderr, got {result.stderr!r}")
        else:
            checks.expect(result.stderr == message, f"{what}: {message!r}, got {result.stderr!r}")
        checks.expect(result.stdout == "", f"{what}: nothing on stdout, got {result.stdout!r}")

    result = run(["-v", "-h"])
    checks.expect(result is not None and result.returncode == 0, "-v: status 0")
    checks.expect(result is not None and re.fullmatch(
        r"\S.* - VERSION - \S+ - BUILD - \d+\n", result.stdout) is not None and result.stderr == "",
        f"-v: one line on stdout, got {result and result.stdout!r}")

    result = run(["-T", "5", "-b", "1:2", "-h"])
    checks.expect(result is not None and "for another connection (default: 5)\n" in result.stderr
                  and "Buffer sizes (default: 1:2)\n" in result.stderr,
                  "help shows the values set before -h")

    result = run(["-f", "-c", config, "-s", bad_section, "-l", os.path.join(tmp, "bad.log")] + logs)
    checks.expect(result is not None and result.returncode == 1,
                  f"bad section file: status 1, got {result and result.returncode}")
    checks.expect(result is not None and "error: Error when parsing section.xml: " in result.stdout
                  and "advice: Please correct errors in section.xml: " in result.stdout,
                  f"bad section file: both log lines, got {result and result.stdout!r}")

    for name, content, reason in [
            ("broken.xml", "<zelvantor>\n", "line 1: XML_ERROR_PARSING\n"),
            ("other.xml", "<other></other>\n", 'the root element is not "zelvantor"')]:
        broken = os.path.join(tmp, name)
        zvtest.write(broken, content)
        result = run(["-f", "-c", broken, "-s", section] + logs)
        line = f"error: configuration file {broken} not loaded: {reason}"
        checks.expect(result is not None and result.returncode == 1
                      and line in result.stdout and "ASSERTION: " not in result.stdout,
                      f"unloadable configuration {name}: {line!r} and status 1, got "
                      f"{result and result.returncode} {result and result.stdout!r}")


def check_foreground(tmp):
    config = os.path.join(tmp, "zelvantor.xml")
    native = os.path.join(tmp, "native.log")
    accesslog = os.path.join(tmp, "access.log")
    zvtest.write(accesslog, "\n1700000000.123 5 127.0.0.1 TCP_MISS/200 6 GET "
                 "http://origin.test:8081/ anonymous@127.0.0.1 DIRECT/127.0.0.1 text/html")
    # Another instance's pid file: the foreground neither reads nor removes it.
    other_pidfile = os.path.join(tmp, "other.pid")
    zvtest.write(other_pidfile, "1\n")
    command = [daemon, "-f", "-c", config, "-s", section, "-l", native, "-a", accesslog,
               "-L", f"127.0.0.1:{zvtest.free_port()}", "-p", other_pidfile, "-r", os.path.join(tmp, "perf.log"), "-m", tmp + "/"]
    with zvtest.Foreground(command, stderr=subprocess.PIPE) as process:
        checks.expect(zvtest.wait_for(native, "proxy hostname:"), "foreground: start-up logged")
        cmdline = open(f"/proc/{process.pid}/cmdline", "rb").read()
        checks.expect(cmdline.startswith(daemon.encode() + b"\0") and
                      cmdline[len(daemon) + 1:].strip(b"\0") == b"",
                      f"foreground: arguments blanked, got {cmdline[:60]!r}")
        umask = zvtest.proc_status(process.pid, "Umask")
        checks.expect(umask == ["0027"], f"foreground: umask 027, got {umask}")
        feed = accesslog + ".txfeed"
        checks.expect(os.path.exists(feed) and open(feed).read() == "\norigin.test",
                      "foreground: feed file from the access log")
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=10)
        checks.expect(status == 0, f"foreground: SIGTERM exits 0, got {status}")
        checks.expect("advice: Recieved TERM Signal to EXIT" in open(native).read(),
                      "foreground: TERM logged")
        checks.expect(open(other_pidfile).read() == "1\n", "foreground: pid file left alone")


with zvtest.TempDir() as tmp:
    check_table(tmp)
    check_foreground(tmp)
checks.finish()
