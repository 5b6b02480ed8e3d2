# The start the bench scripts share; sourced by them:
#   source "$(dirname "$0")/benchlib.sh"

# Moves to the top of the tree, installs the Debian packages named and
# builds the daemon.
bench_start() {
    cd "$(dirname "$0")/.."
    ./scripts/setup.sh "$@"
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j3 --target zelvantor >/dev/null
}

# Moves to the top of the tree, builds the plain tree's objects and links the
# bench program SOURCE against them as build/OUTPUT.
bench_link() {
    local source=$1 output=$2
    cd "$(dirname "$0")/.."
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j3 --target zvcore >/dev/null
    local objects=(build/CMakeFiles/zvcore.dir/src/*.cpp.o)
    g++ -std=gnu++20 -O2 -Isrc "$source" "${objects[@]}" -o "build/$output" \
        -rdynamic -lssl -lcrypto -lz -lpcre2-8 -lpcre2-posix -ltinyxml2 -lntlm -lpam -ldl -lpthread
}

# Runs the Python bench read from standard input against the built daemon,
# with the test launcher, benchlib and the directories of BENCH_PATH (colon
# separated, for a subsystem's test peers) importable; ARGS follow the
# daemon's.
bench_python() {
    PYTHONPATH=tests/integration:bench${BENCH_PATH:+:$BENCH_PATH} \
        exec python3 - --daemon build/zelvantor --source . "$@"
}
