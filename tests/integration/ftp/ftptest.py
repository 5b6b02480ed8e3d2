"""What the FTP gateway tests share: a pyftpdlib server on a tree of test
files (run as nobody, so a file of mode 000 cannot be read), the daemon's
configuration for it, and a GET through the proxy on a connection that is
kept for the next request."""

import http.client
import os
import re
import shutil
import subprocess
import sys
import time

import zvtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
import cachetest  # noqa: E402

FTPSERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftpserver.py")

# Tue, 02 Jan 2024 00:00:00 GMT and Sat, 03 Feb 2024 00:00:00 GMT
JAN_2 = 1704153600
FEB_3 = 1706918400

ACCESS = zvtest.access_section(True, allow=[zvtest.access_rule(
    comment="this machine", ip="127.0.0.1", permissions="interface,proxy,connect,urlcommands")])


def ftp_section(passive=True, timeout=5):
    return f"""<ftp>
    <passive>{"true" if passive else "false"}</passive>
    <timeout>{timeout}</timeout>
    <user>anonymous</user>
    <password>anonymous@</password>
    <sort_order>ascending</sort_order>
    <sort_field>name</sort_field>
  </ftp>"""


# The cache tests' section, but a stored copy is stale once a second has
# passed, so the next request revalidates it.
CACHE = re.sub(r"<(max_age|validate_age|lm_factor)>\d+<", r"<\1>0<", cachetest.cache_section())


def configuration(passive=True):
    return zvtest.configuration({"access": ACCESS, "ftp": ftp_section(passive),
                                 "cache": CACHE})


def file_write(path, data, when=JAN_2):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (when, when))


class FtpServer:
    """pyftpdlib on a free port, serving root (filled by the caller) as the
    user nobody; its log lists every command received."""

    def __init__(self, directory):
        self.root = os.path.join(directory, "ftp")
        os.makedirs(self.root, exist_ok=True)
        self.log = os.path.join(directory, "ftp.log")
        self.port, *passive = zvtest.free_ports(4)
        zvtest.write(self.log, "")
        # The unprivileged server must reach its root and write its log.
        for path in (directory, self.root):
            os.chmod(path, 0o755)
        os.chmod(self.log, 0o666)
        self.server = zvtest.Foreground(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "/usr/bin/python3", FTPSERVER, self.root, str(self.port),
             ",".join(map(str, passive)), self.log], stderr=subprocess.DEVNULL)
        if not zvtest.wait_until(lambda: zvtest.listening(self.port), 20):
            self.stop()
            raise zvtest.StartError("pyftpdlib did not start")

    def chown(self):
        """The tree belongs to the server's user, so fuser may change it."""
        for top, dirs, files in os.walk(self.root):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                shutil.chown(name, "nobody", "nogroup")

    def commands(self, verb):
        """The commands of that verb received so far ("RETR /pub/a")."""
        return re.findall(rf"<- ({verb}\b.*)$", zvtest.read(self.log), re.M)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.server.stop()


class Client:
    """HTTP/1.1 requests to the proxy on one kept connection, opened again
    when the proxy closed it."""

    def __init__(self, port, seconds=15):
        self.port = port
        self.seconds = seconds
        self.connection = None

    def get(self, url, method="GET"):
        """(status, headers as a dict with lower-case names, body)."""
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                             timeout=self.seconds)
            try:
                self.connection.request(method, url)
                response = self.connection.getresponse()
                body = response.read()
                headers = {k.lower(): v for k, v in response.getheaders()}
                if response.will_close:
                    self.close()
                return response.status, headers, body
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt == 1:
                    return None, {}, b""
        return None, {}, b""

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def access_lines(proxy, part):
    return [line for line in zvtest.read(proxy.access_log).splitlines() if part in line]


def wait_access(proxy, part, count=1, seconds=5):
    """The access-log lines holding part, once there are count of them."""
    zvtest.wait_until(lambda: len(access_lines(proxy, part)) >= count, seconds)
    return access_lines(proxy, part)


def title(body):
    found = re.search(rb"<title>(.*?)</title>", body, re.S)
    return found.group(1).decode(errors="replace") if found else ""


def link_names(body):
    """The names a directory page links its entries to, in order."""
    return re.findall(r'name="filename" value="([^"]*)"', body.decode(errors="replace"))


def pause_until_stale():
    time.sleep(1.1)
