"""Shared helpers for the integration tests: command-line arguments, temporary
directories, bounded runs of the daemon and the launcher `Proxy`.

A new test goes in the folder of its subsystem (startup/, network/, ...) as
test_<what>.py; CTest runs it as integration.<folder>.test_<what> with
--daemon and --source, and with this module importable. A test that needs the
proxy running writes only what it changes from the example configuration:

    import zvtest

    checks = zvtest.Checks()
    access = "<access>\\n  ...\\n</access>"
    with zvtest.Proxy(zvtest.configuration({"access": access}), checks=checks) as proxy:
        ... talk to 127.0.0.1:proxy.port ...
        checks.expect(proxy.wait_log("some line"), "the line is logged")
    checks.finish()

By hand: PYTHONPATH=tests/integration python3 tests/integration/network/test_listen.py
--daemon build/zelvantor --source .
"""

import argparse
import functools
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


@functools.cache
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


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def settled_read(path, quiet=0.04, seconds=2):
    """A log once it has stopped growing: under load the daemon's log writer
    takes lines over and writes them some milliseconds later."""
    deadline = time.monotonic() + seconds

    def size():
        try:
            return os.path.getsize(path)
        except OSError:
            return -1

    last = size()
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = size()
        if now == last:
            break
        last = now
    return read(path)


def wait_for(path, text, seconds=10):
    """Waits until the file holds text."""
    return wait_until(lambda: text in read(path), seconds)


def proc_status(pid, name):
    """The words of one line of /proc/PID/status, or None."""
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].split()
    return None


def free_ports(count):
    """count distinct loopback ports that were free a moment ago. Another
    process may still take one before the daemon binds it; the launcher
    notices and tries again."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def free_port():
    return free_ports(1)[0]


class Foreground:
    """A daemon run in the foreground; on the way out, if still running, ended
    with SIGTERM and killed when that does not end it in time."""

    def __init__(self, command, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        self.process = subprocess.Popen(command, **kwargs)

    def __enter__(self):
        return self.process

    def __exit__(self, *exc):
        self.stop()

    def stop(self, seconds=10):
        """The exit status (negative: the signal that ended it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def configuration(sections=None):
    """The example configuration with sections replaced: a name maps to the
    section's whole element text ("<name>...</name>"). Its network section is
    emptied unless given, so the daemon listens only where the test says."""
    text = read(os.path.join(arguments().source, "data", "zelvantor.xml"))
    for name, element in {"network": "<network>\n</network>", **(sections or {})}.items():
        if not element.lstrip().startswith(f"<{name}>"):
            raise ValueError(f"section {name}: the text must be its element <{name}>...")
        # Sections are the two-space indented children of the root.
        pattern = rf"^  <{re.escape(name)}>\n.*?^  </{re.escape(name)}>$"
        text, count = re.subn(pattern, lambda _: "  " + element.strip(), text, flags=re.M | re.S)
        if count != 1:
            raise ValueError(f"no section {name} in the example configuration")
    return text


class StartError(Exception):
    pass


class Proxy:
    """The daemon in the foreground, listening on 127.0.0.1:port (-L), with a
    configuration and its logs in a temporary directory of its own; ended with
    SIGTERM on the way out, which reports its exit status and the tail of its
    native log when it ended badly or a check failed meanwhile.

    The configuration text may hold placeholders that are filled in before the
    start: %%PORT%% the -L port, %%PORT_NAME%% one more free port for each name
    in ports (the daemon must listen on each, on any address), %%DIR%% the
    directory. When one of the ports is taken, the daemon starts again on
    others, a few times. wrapper is put before the daemon's command line (as
    DnsNamespace.command does)."""

    ATTEMPTS = 5
    START_SECONDS = 20
    TAIL_LINES = 30

    def __init__(self, configuration, ports=(), options=(), checks=None, wrapper=()):
        self.configuration = configuration
        self.wrapper = list(wrapper)
        self.port_names = list(ports)
        self.options = list(options)
        self.checks = checks
        self.foreground = None

    def __enter__(self):
        self.tempdir = TempDir()
        self.dir = self.tempdir.__enter__()
        self.config_path = self.path("zelvantor.xml")
        self.native_log = self.path("native.log")
        self.perf_log = self.path("perf.log")
        self.access_log = self.path("access.log")
        self.extended_log = self.path("extended.log")
        self.stderr_path = self.path("stderr.txt")
        self.failures_before = self.failure_count()
        try:
            self.start()
        except BaseException:
            self.finish(failed=True)
            raise
        return self

    def __exit__(self, exc_type, *exc):
        self.finish(failed=exc_type is not None)

    def path(self, name):
        return os.path.join(self.dir, name)

    def native(self):
        return settled_read(self.native_log)

    def wait_log(self, text, seconds=10):
        """Waits until the native log holds text."""
        return wait_for(self.native_log, text, seconds)

    @property
    def process(self):
        return self.foreground.process

    def stop(self):
        """Ends the daemon with SIGTERM (once); its exit status."""
        return self.foreground.stop() if self.foreground else None

    def start(self):
        outcome = None
        for _ in range(self.ATTEMPTS):
            self.port, *extra = free_ports(1 + len(self.port_names))
            self.ports = dict(zip(self.port_names, extra))
            self.launch()
            outcome = self.wait_started()
            if outcome is None:
                return
            self.stop()
            if outcome != "taken":
                raise StartError(f"the daemon did not start: {outcome}")
        raise StartError(f"the daemon found no free port in {self.ATTEMPTS} attempts")

    def launch(self):
        fill = {"PORT": str(self.port), "DIR": self.dir}
        fill.update({f"PORT_{name.upper()}": str(port) for name, port in self.ports.items()})

        def value(match):
            if match.group(1) not in fill:
                raise ValueError(f"unknown placeholder {match.group(0)} in the configuration")
            return fill[match.group(1)]

        write(self.config_path, re.sub(r"%%(\w+)%%", value, self.configuration))
        for log in (self.native_log, self.access_log, self.extended_log):
            if os.path.exists(log):
                os.remove(log)
        command = [*self.wrapper, arguments().daemon, "-f", "-c", self.config_path,
                   "-s", os.path.join(arguments().source, "data", "section.xml"),
                   "-l", self.native_log, "-a", self.access_log, "-e", self.extended_log,
                   "-r", self.perf_log, "-m", self.dir + "/",
                   "-L", f"127.0.0.1:{self.port}", *self.options]
        with open(self.stderr_path, "w") as stderr:
            self.foreground = Foreground(command, stderr=stderr)

    def wait_started(self):
        """None once the daemon listens on all its ports; else why not."""
        ports = [self.port, *self.ports.values()]

        def logged(lead, port):
            return re.search(rf"{lead} \S+:{port}$", self.native(), re.M) is not None

        def settled():
            return (self.process.poll() is not None or
                    any(logged("error: failed to bind to", p) for p in ports) or
                    all(logged("listening on", p) for p in ports))

        wait_until(settled, self.START_SECONDS)
        if any(logged("error: failed to bind to", p) for p in ports):
            return "taken"
        if self.process.poll() is not None:
            return f"it ended with status {self.process.returncode}"
        if all(logged("listening on", p) for p in ports):
            return None
        return f"not listening after {self.START_SECONDS} seconds"

    def failure_count(self):
        return len(self.checks.failures) if self.checks else 0

    def finish(self, failed):
        status = self.stop()
        if self.foreground and (failed or status != 0 or
                                self.failure_count() > self.failures_before):
            self.report(status)
        self.tempdir.__exit__()

    def report(self, status):
        tail = "".join(self.native().splitlines(keepends=True)[-self.TAIL_LINES:])
        print(f"daemon on port {getattr(self, 'port', None)}: exit status {status}; "
              f"last lines of its native log:\n{tail}", end="" if tail.endswith("\n") else "\n")
        stderr = read(self.stderr_path)
        if stderr:
            print(f"its standard error:\n{stderr}", end="")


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


class Listener:
    """A loopback listener on a free port (port) that hands every connection
    it accepts to serve(conn) in a thread of its own, until close()."""

    def __init__(self, serve):
        self.serve = serve
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.threads = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            thread = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def close(self, seconds=5):
        """Stops accepting and waits up to seconds for each connection's thread."""
        self.socket.close()
        for thread in self.threads:
            thread.join(seconds)


def head_read(conn, pending):
    """The next head on conn (bytes before the blank line) and the
    bytes after it; None at the end of the stream."""
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def fetch(proxy, url, headers=None, method="GET", body=None):
    """(status, body text) of one request through the proxy."""
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    try:
        connection.request(method, url, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


def last_record(path, url, seconds=5):
    """The last line of a log file that names url, waiting a little for it."""
    found = []

    def written():
        found[:] = [line for line in read(path).splitlines() if url in line]
        return bool(found)

    wait_until(written, seconds)
    return found[-1] if found else ""


def listening(port, address="127.0.0.1"):
    """Whether something accepts connections on address:port."""
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


def exchange(port, data, seconds=5, done=None):
    """Sends data on a new connection to 127.0.0.1:port and reads until the
    peer closes (a reset counts), done(bytes so far) holds or seconds pass;
    the bytes and whether the peer closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        received = b""
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return received, True
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (done and done(received)):
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                # Closed with the request's rest unread.
                return received, True
            if not chunk:
                return received, True
            received += chunk
        return received, False


def clamd_ready(port):
    """Whether a clamd on port answers its PING."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"nPING\n")
            return s.recv(16).startswith(b"PONG")
    except OSError:
        return False


def example_section(name):
    """A section's element text as the example configuration has it."""
    text = read(os.path.join(arguments().source, "data", "zelvantor.xml"))
    start = text.index(f"  <{name}>")
    end = text.index(f"  </{name}>", start) + len(f"  </{name}>")
    return text[start:end]


def openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=30)


def certificates(directory):
    """Writes into directory a test CA (ca.pem, ca.key) and a certificate for
    localhost and 127.0.0.1 that it signed (server.pem, server.key), for a TLS
    origin that clients trust through the CA."""
    write(os.path.join(directory, "server.ext"),
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(directory, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=zvtest CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(directory, "req", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    openssl(directory, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "2", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


class Nginx:
    """nginx as an origin on a free port of each of addresses, serving files
    (name: text or bytes, in subfolders as named) and logging each request in
    log_format, by default with its connection's number and count so a test
    sees connection reuse. server and http are added to those blocks; tls is
    (certificate, key) to listen with TLS. Use as a context manager or call
    stop()."""

    LOG_FORMAT = '$connection $connection_requests "$request"'

    def __init__(self, directory, files, server="", http="", addresses=("127.0.0.1",),
                 tls=None, log_format=LOG_FORMAT):
        self.dir = directory
        self.port = free_port()
        self.addresses = addresses
        www = os.path.join(directory, "www")
        for name, content in files.items():
            path = os.path.join(www, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb" if isinstance(content, bytes) else "w") as f:
                f.write(content)
        self.log = os.path.join(directory, "nginx-access.log")
        conf = os.path.join(directory, "nginx.conf")
        temps = "".join(f"    {kind}_temp_path {directory};\n"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        ssl = " ssl" if tls else ""
        listens = "".join(f"        listen {address}:{self.port}{ssl};\n" for address in addresses)
        if tls:
            listens += (f"        ssl_certificate {tls[0]};\n"
                        f"        ssl_certificate_key {tls[1]};\n")
        write(conf, f"""daemon off;
pid {directory}/nginx.pid;
error_log {directory}/nginx-error.log;
events {{}}
http {{
    log_format t '{log_format}';
    access_log {self.log} t;
    keepalive_requests 1000000;
{temps}{http}    server {{
{listens}        root {www};
{server}    }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", directory],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.listening, 10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def listening(self):
        return all(listening(self.port, address) for address in self.addresses)

    def requests(self, path, expected=0, seconds=5):
        """The access-log lines of requests for path, once there are expected
        of them or seconds passed: nginx writes a line after its answer."""
        def lines():
            return [line for line in read(self.log).splitlines() if f" {path} " in line]
        wait_until(lambda: len(lines()) >= expected, seconds)
        return lines()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def general_connect_ports(ports):
    """The example's general section with CONNECT allowed to the ports (or
    ranges) besides 443."""
    return example_section("general").replace(
        "<connect_ports>443</connect_ports>",
        f"<connect_ports>443,{','.join(map(str, ports))}</connect_ports>")


ACCESS_RULE_FIELDS = ("enabled", "comment", "log_profiles", "reserved", "listen", "ip", "pam",
                      "user", "password", "permissions", "bypass", "interface_user",
                      "interface_password", "add_profiles")


def access_rule(**fields):
    """One access rule element's inner text; unnamed fields empty, enabled
    true."""
    values = {"enabled": "true", "log_profiles": "false", "pam": "false", **fields}
    return "".join(f"<{name}>{values.get(name, '')}</{name}>" for name in ACCESS_RULE_FIELDS)


def access_section(allow_first, allow=(), deny=(), trusted=""):
    """The access section's element."""
    lines = ["<access>", f"<allow_first>{'true' if allow_first else 'false'}</allow_first>",
             f"<trusted_forwarders>{trusted}</trusted_forwarders>"]
    lines += [f"<allow>{r}</allow>" for r in allow]
    lines += [f"<deny>{r}</deny>" for r in deny]
    lines.append("</access>")
    return "\n".join(lines)


class DnsNamespace:
    """A private network namespace with dnsmasq answering on its 127.0.0.1:53
    as the namespace's only name server, for tests of DNS lookups. records are
    dnsmasq's own options (["--address=/evil.test/127.0.0.2", "--mx-host=..."]);
    its log of queries is at .query_log. While it lives this process (and what
    it starts) is inside the namespace; run a program that must resolve names
    through the namespace's resolv.conf with .command(...). The namespace is
    named prefix and a random suffix. Needs root."""

    def __init__(self, directory, records, prefix="i40"):
        self.name = prefix + os.urandom(4).hex()
        self.etc = f"/etc/netns/{self.name}"
        self.query_log = os.path.join(directory, "dnsmasq.log")
        self.records = list(records)
        self.dnsmasq = None
        self.home = None

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def queries(self):
        """The names dnsmasq was asked for, in order."""
        return re.findall(r"query\[\w+\] (\S+) from", read(self.query_log))

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        if shutil.which("dnsmasq") is None:
            raise StartError("dnsmasq is missing: scripts/setup.sh installs dnsmasq-base")
        run(["ip", "netns", "add", self.name], check=True)
        run(self.command(["ip", "link", "set", "lo", "up"]), check=True)
        os.makedirs(self.etc, exist_ok=True)
        write(f"{self.etc}/resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
        write(f"{self.etc}/hosts", "127.0.0.1 localhost\n")
        self.dnsmasq = subprocess.Popen(
            self.command(["dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv",
                          "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                          "--port=53", "--user=root", "--log-queries",
                          f"--log-facility={self.query_log}", *self.records]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.enter()
        if not wait_until(self.answering, 10):
            raise StartError("dnsmasq does not answer in the namespace")

    def enter(self):
        """Moves this process's network into the namespace, keeping the way back."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newnet = 0x40000000
        self.setns = lambda fd: libc.setns(fd, clone_newnet)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            home = os.open("/proc/self/ns/net", os.O_RDONLY)
            if self.setns(target) != 0:
                os.close(home)
                raise OSError(ctypes.get_errno(), "setns")
            self.home = home
        finally:
            os.close(target)

    def answering(self):
        """Whether dnsmasq answers a query (any answer, NXDOMAIN included)."""
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", 53))
                return s.recv(512)[:2] == b"\x12\x34"
            except OSError:
                return False

    def __exit__(self, *exc):
        if self.dnsmasq is not None:
            self.dnsmasq.terminate()
            try:
                self.dnsmasq.wait(10)
            except subprocess.TimeoutExpired:
                self.dnsmasq.kill()
                self.dnsmasq.wait()
        if self.home is not None:
            self.setns(self.home)
            os.close(self.home)
            self.home = None
        run(["ip", "netns", "delete", self.name])
        shutil.rmtree(self.etc, ignore_errors=True)
