"""The daemon binary runs and names its version."""

import re

import zvtest

args = zvtest.arguments()
checks = zvtest.Checks()

result = zvtest.run([args.daemon, "-v"])
checks.expect(result.returncode == 0, f"exit status 0, got {result.returncode}")
checks.expect(re.fullmatch(r"\S.* - VERSION - \S+ - BUILD - \d+\n", result.stdout) is not None,
              f"version line, got {result.stdout!r}")
checks.finish()
