"""Shared helpers for the integration tests: command-line arguments, temporary
directories and bounded runs of the daemon."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True, help="the built zelvantor binary")
    parser.add_argument("--source", required=True, help="the source tree")
    return parser.parse_args()


class TempDir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="zvint.")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def run(command, timeout=20, **kwargs):
    """Runs a command to its end within timeout seconds."""
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


def read(path):
    """A file's text; "" when it cannot be read."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def wait_for(path, text, seconds=10):
    """Waits until the file holds text."""
    return wait_until(lambda: text in read(path), seconds)


def proc_status(pid, name):
    """The words of one line of /proc/PID/status, or None."""
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].split()
    return None


class Foreground:
    """A daemon run in the foreground; killed on the way out if still running."""

    def __init__(self, command, **kwargs):
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, **kwargs)

    def __enter__(self):
        return self.process

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Checks:
    """Collects failed checks so one run reports all of them."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def expect(self, condition, what):
        self.count += 1
        if not condition:
            self.failures.append(what)
            print("FAIL:", what)

    def finish(self):
        passed = self.count - len(self.failures)
        print(f"{passed} passed, {len(self.failures)} failed")
        sys.exit(1 if self.failures else 0)
