"""Daemon life: the pid file, a second start refused while the first runs
(its caller says who runs and returns 1),
SIGTERM ending the daemon with status 0 and removing the pid file, and the
switch to another user and group when started as root."""

import ctypes
import os
import pwd
import grp
import shutil
import signal
import subprocess
import time

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()
daemon = args.daemon

# The daemon's processes are re-parented to this one, so their exit statuses
# can be collected.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap(seconds=10):
    """Collects the daemon processes that ended: pid to exit status."""
    ended = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.05)
            continue
        ended[pid] = os.waitstatus_to_exitcode(status)
    return ended


def reap_pid(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


class Daemon:
    """A daemon started in dir with its files there; killed on the way out."""

    def __init__(self, dir, section, config, extra=()):
        self.pidfile = os.path.join(dir, "z.pid")
        self.native = os.path.join(dir, "native.log")
        self.command = [daemon, "-c", config, "-s", section, "-p", self.pidfile,
                        "-l", self.native, "-r", os.path.join(dir, "perf.log"),
                        "-m", dir + "/", "-L", f"127.0.0.1:{zvtest.free_port()}", *extra]
        self.pid = None

    def start(self):
        return zvtest.run(self.command, timeout=15)

    def wait_running(self):
        def running():
            text = zvtest.read(self.pidfile)
            return (text.endswith("\n") and text[:-1].isdigit()
                    and "proxy hostname:" in zvtest.read(self.native))
        if not zvtest.wait_until(running):
            return False
        self.pid = int(zvtest.read(self.pidfile))
        return True

    def stop(self):
        if self.pid is None:
            return None
        os.kill(self.pid, signal.SIGTERM)
        status = reap_pid(self.pid)
        self.pid = None if status is not None else self.pid
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap(1)


def files(dir):
    section = os.path.join(dir, "section.xml")
    shutil.copy(os.path.join(args.source, "data", "section.xml"), section)
    config = os.path.join(dir, "zelvantor.xml")
    zvtest.write(config, "<zelvantor></zelvantor>\n")
    return section, config


def check_daemon_life(dir):
    section, config = files(dir)
    with Daemon(dir, section, config) as first:
        result = first.start()
        checks.expect(result.returncode == 0, f"daemon: the caller gets 0, got {result.returncode}")
        checks.expect(first.wait_running(), "daemon: pid file \"%u\\n\" written and start-up done")
        if first.pid is None:
            return
        pid = first.pid
        checks.expect(os.path.exists(f"/proc/{pid}"), "daemon: the pid file names it")
        checks.expect(os.readlink(f"/proc/{pid}/cwd") == "/", "daemon: works in /")
        checks.expect(all(os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null" for fd in range(3)),
                      "daemon: descriptors 0 to 2 on /dev/null")
        checks.expect(zvtest.proc_status(pid, "Umask") == ["0027"], "daemon: umask 027")
        checks.expect(os.getsid(pid) != os.getsid(0), "daemon: in a session of its own")
        reap(1)  # the intermediate processes

        second = Daemon(dir, section, config)
        result = second.start()
        checks.expect(result.returncode == 1
                      and f"already running: pid {pid} (pid file {first.pidfile})\n"
                      == result.stderr,
                      f"second start: the caller gets 1 and who runs, got {result.returncode} "
                      f"{result.stderr!r}")
        statuses = reap(5)
        checks.expect(1 in statuses.values(),
                      f"second start: its daemon ends with status 1, got {statuses}")
        checks.expect(zvtest.read(first.pidfile) == f"{pid}\n", "second start: pid file kept")
        checks.expect(os.path.exists(f"/proc/{pid}"), "second start: first daemon runs on")

        status = first.stop()
        checks.expect(status == 0, f"SIGTERM: exit status 0, got {status}")
        checks.expect(not os.path.exists(first.pidfile), "SIGTERM: pid file removed")
        checks.expect("advice: Recieved TERM Signal to EXIT" in zvtest.read(first.native),
                      "SIGTERM: logged")


def check_identity(dir):
    if os.geteuid() != 0:
        print("identity switch: skipped, needs root")
        return
    try:
        nobody = pwd.getpwnam("nobody").pw_uid
        nogroup = grp.getgrnam("nogroup").gr_gid
    except KeyError:
        print("identity switch: skipped, no nobody/nogroup")
        return
    os.chmod(dir, 0o755)
    section, config = files(dir)
    # The pid file and the logs are written under the new identity.
    run_dir = os.path.join(dir, "run")
    os.mkdir(run_dir)
    os.chown(run_dir, nobody, nogroup)
    with Daemon(run_dir, section, config, ["-u", "nobody", "-g", "nogroup"]) as switched:
        switched.start()
        checks.expect(switched.wait_running(), "identity: started with its pid file")
        if switched.pid is None:
            return
        uids = zvtest.proc_status(switched.pid, "Uid")
        gids = zvtest.proc_status(switched.pid, "Gid")
        groups = zvtest.proc_status(switched.pid, "Groups")
        checks.expect(uids == [str(nobody)] * 4, f"identity: Uid nobody, got {uids}")
        checks.expect(gids == [str(nogroup)] * 4, f"identity: Gid nogroup, got {gids}")
        checks.expect("0" not in groups, f"identity: root's groups dropped, got {groups}")
        checks.expect(os.stat(switched.pidfile).st_uid == nobody,
                      "identity: pid file written as nobody")
        status = switched.stop()
        checks.expect(status == 0, f"identity: SIGTERM exits 0, got {status}")


with zvtest.TempDir() as tmp:
    check_daemon_life(tmp)
with zvtest.TempDir() as tmp:
    check_identity(tmp)
checks.finish()
