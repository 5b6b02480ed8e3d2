#!/bin/bash
# Installs what is missing, builds, and starts the proxy in the foreground on
# 127.0.0.1:3128 with the example configuration. Its logs go to run/, beside
# build/. Options given to this script are passed on to the proxy.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zelvantor
mkdir -p run
echo "zelvantor: listening on 127.0.0.1:3128 (the network section of data/zelvantor.xml)"
echo "zelvantor: logs in $PWD/run/: native.log, access.log, extended.log, performance.log"
echo "zelvantor: web interface at http://zelvantor.config/ through the proxy; Ctrl-C stops it"
exec ./build/zelvantor -f -s data/section.xml -c data/zelvantor.xml -l run/native.log \
    -a run/access.log -e run/extended.log -r run/performance.log "$@"
