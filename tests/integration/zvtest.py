"""Shared helpers for the integration tests: command-line arguments, temporary
directories and bounded runs of the daemon."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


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
