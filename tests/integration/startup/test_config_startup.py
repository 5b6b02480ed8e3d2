"""Configuration at start-up: a -c name holding ':' that exists on disk is
read as a file, a root element that names no section is logged once, and a
configuration the sections refuse stops the start with status 1."""

import os
import shutil
import signal
import subprocess

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()


def command(tmp, config, native):
    section = os.path.join(tmp, "section.xml")
    if not os.path.exists(section):
        shutil.copy(os.path.join(args.source, "data", "section.xml"), section)
    return [args.daemon, "-f", "-c", config, "-s", section, "-l", native,
            "-p", os.path.join(tmp, "z.pid"), "-r", os.path.join(tmp, "perf.log"),
            "-m", tmp + "/", "-L", f"127.0.0.1:{zvtest.free_port()}"]


def check_colon_file_name(tmp):
    config = zvtest.write(os.path.join(tmp, "a:b.xml"),
                   "<zelvantor>\n  <general><host_name>colon.lan</host_name></general>\n"
                   "  <url-filter><enabled>true</enabled></url-filter>\n  <url-filter/>\n"
                   "</zelvantor>\n")
    native = os.path.join(tmp, "colon.log")
    with zvtest.Foreground(command(tmp, config, native), stderr=subprocess.DEVNULL) as process:
        checks.expect(zvtest.wait_for(native, "proxy hostname: colon.lan\n"),
                      f"a:b.xml is read as a file: its host name is used, got "
                      f"{zvtest.read(native)!r}")
        log = zvtest.read(native)
        line = "configuration: unknown section url-filter ignored\n"
        checks.expect(log.count(line) == 1,
                      f"<url-filter> is logged once as an unknown section, got {log!r}")
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=10)
        checks.expect(status == 0, f"SIGTERM: exit status 0, got {status}")


def check_refused_configuration(tmp):
    config = zvtest.write(os.path.join(tmp, "flawed:x.xml"),
                   "<zelvantor><general><line_length>eighty</line_length></general>"
                   "</zelvantor>\n")
    native = os.path.join(tmp, "flawed.log")
    result = zvtest.run(command(tmp, config, native))
    log = zvtest.read(native)
    checks.expect(result.returncode == 1, f"a flawed value stops the start with status 1, got "
                                          f"{result.returncode}")
    checks.expect("line_length must be an integer, but it is given value eighty" in log
                  and "proxy hostname:" not in log,
                  f"the flawed value is logged and the proxy does not run, got {log!r}")


with zvtest.TempDir() as tmp:
    check_colon_file_name(tmp)
    check_refused_configuration(tmp)
checks.finish()
