#!/bin/bash
# Installs what is missing, builds, and starts the proxy in the foreground on
# 127.0.0.1 with the example configuration.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zelvantor
exec ./build/zelvantor -f -s data/section.xml -c data/zelvantor.xml "$@"
