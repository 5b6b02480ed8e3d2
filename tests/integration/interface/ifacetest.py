"""Shared pieces of the interface tests: three access rules told apart by
the client address, and curl through the proxy."""

import re
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import zvtest

HOST = "zelvantor.config"

RULE = """    <allow>
      <enabled>true</enabled>
      <comment>%(comment)s</comment>
      <log_profiles>false</log_profiles>
      <reserved></reserved>
      <listen></listen>
      <ip>%(ip)s</ip>
      <pam>false</pam>
      <user></user>
      <password></password>
      <permissions>%(permissions)s</permissions>
      <bypass></bypass>
      <interface_user>%(user)s</interface_user>
      <interface_password>%(password)s</interface_password>
      <add_profiles></add_profiles>
    </allow>
"""

# 127.0.0.1 logs in as admin/secret; 127.0.0.2 may only proxy; 127.0.0.3
# has the interface without a login.
ACCESS = (
    "<access>\n    <allow_first>true</allow_first>\n"
    "    <trusted_forwarders></trusted_forwarders>\n"
    + RULE % dict(comment="admin", ip="127.0.0.1", permissions="interface,proxy,transparent",
                  user="admin", password="secret")
    + RULE % dict(comment="proxy only", ip="127.0.0.2", permissions="proxy,transparent",
                  user="", password="")
    + RULE % dict(comment="open", ip="127.0.0.3", permissions="interface,proxy,transparent",
                  user="", password="")
    + "  </access>"
)


class Reply:
    def __init__(self, output):
        head, _, body = output.partition("\r\n\r\n")
        self.head = head
        self.body = body
        match = re.match(r"HTTP/1\.[01] (\d+)", head)
        self.status = int(match.group(1)) if match else 0

    def header(self, name):
        found = re.search(rf"^{name}: (.*?)\r?$", self.head, re.M | re.I)
        return found.group(1) if found else None

    def headers(self, name):
        return re.findall(rf"^{name}: (.*?)\r?$", self.head, re.M | re.I)


def curl(proxy, url, client="127.0.0.1", direct=False, referer=None, data=None, cookie=None,
         extra=()):
    """The reply to one request, through the proxy or (direct) to its port as
    a web server; curl's exit status in Reply.exit."""
    command = ["curl", "-s", "-i", "--max-time", "8", "--interface", client]
    if not direct:
        command += ["-x", f"127.0.0.1:{proxy.port}"]
    if referer is not None:
        command += ["-e", referer]
    if data is not None:
        command += ["--data-raw", data]
    if cookie is not None:
        command += ["-b", cookie]
    command += list(extra)
    command.append(url if not direct else f"http://127.0.0.1:{proxy.port}{url}")
    done = subprocess.run(command, capture_output=True, timeout=15)
    reply = Reply(done.stdout.decode("latin-1"))
    reply.exit = done.returncode
    return reply


def start(sections=None, checks=None, replace=()):
    """The proxy with the three rules; replace: (old, new) texts of the
    configuration."""
    text = zvtest.configuration({"access": ACCESS, **(sections or {})})
    for old, new in replace:
        text = text.replace(old, new)
    return zvtest.Proxy(text, checks=checks)


class OriginPage(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"origin page"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def origin_server():
    """An origin on a free loopback port that answers every GET with "origin
    page"; the caller shuts it down."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), OriginPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
