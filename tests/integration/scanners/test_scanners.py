"""Content scanning end to end: nginx as the origin, a real clamd with a
signature database written here (an MD5 signature of one test body), and
c-icap with its echo service for both modes. An infected body gets the virus page, over
clamd's TCP port and over its Unix socket; a clean one passes; with the
cache on, a clean body is scanned once and then served as a hit without a
scan, also after a restart, while an infected one is never kept; a RESPMOD
through c-icap gives the body back; an ICAP server that never answers is cut
at the time-out; with clamd gone the body passes with the error line."""

import os
import socket
import subprocess
import threading
import time

import zvtest
from cache.cachetest import cache_section, store_item

checks = zvtest.Checks()

ALL_LEVELS = str(0x1FFFFFFF)
MARKER = b"zelvantor scanner test marker, not a real virus\n"
CLEAN = b"an ordinary clean body\n" * 100


def start_clamd(root, port):
    db = os.path.join(root, "db")
    os.mkdir(db)
    marker = zvtest.write(os.path.join(root, "marker.txt"), MARKER.decode())
    signature = zvtest.run(["sigtool", "--md5", marker]).stdout.strip()
    # The line is "md5:size:name"; the name becomes the test's own.
    digest, size = signature.split(":")[:2]
    zvtest.write(os.path.join(db, "test.hdb"), f"{digest}:{size}:Zelv.Test.Marker\n")
    conf = zvtest.write(os.path.join(root, "clamd.conf"), "\n".join([
        "Foreground yes", f"TCPSocket {port}", "TCPAddr 127.0.0.1",
        f"LocalSocket {root}/clamd.sock", f"DatabaseDirectory {db}",
        f"LogFile {root}/clamd.log", "LogClean yes", f"PidFile {root}/clamd.pid",
        "MaxThreads 4", ""]))
    return zvtest.Foreground(["clamd", f"--config-file={conf}"],
                             stderr=subprocess.DEVNULL)


def start_cicap(root, port):
    root = os.path.join(root, "icap")
    os.mkdir(root)
    os.chmod(root, 0o777)  # c-icap runs as nobody and writes its files here
    conf = zvtest.write(os.path.join(root, "c-icap.conf"), "\n".join([
        f"Port 127.0.0.1:{port}", f"PidFile {root}/c-icap.pid",
        f"CommandsSocket {root}/c-icap.ctl", f"ServerLog {root}/c-icap-server.log",
        f"AccessLog {root}/c-icap-access.log", f"TmpDir {root}",
        "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap",
        "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap", "Service echo srv_echo.so",
        "User nobody", "StartServers 1", "MaxServers 2", ""]))
    return zvtest.Foreground(["c-icap", "-N", "-f", conf], stderr=subprocess.DEVNULL)


def fetch(proxy, url, timeout=15):
    """(status, head text, body) of a GET through the proxy."""
    request = f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    data, _ = zvtest.exchange(proxy.port, request, timeout)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    return status, head.decode(errors="replace"), body


def clamav(port, address="127.0.0.1"):
    return f"""<clamav>
    <enabled>true</enabled>
    <address>{address}</address>
    <port>{port}</port>
    <template_name></template_name>
    <scanner><enabled>true</enabled><comment></comment><profiles></profiles>
      <template_name></template_name></scanner>
  </clamav>"""


def icap(port, path="/echo", modes=2):
    return f"""<icap>
    <enabled>true</enabled>
    <service><enabled>true</enabled><comment></comment><profiles></profiles>
      <host>127.0.0.1</host><path>{path}</path><port>{port}</port><modes>{modes}</modes></service>
  </icap>"""


def general(timeout):
    return zvtest.example_section("general").replace("<timeout>60</timeout>",
                                                     f"<timeout>{timeout}</timeout>")


def clamd_verdicts(root, ending):
    """How many scans clamd logged with a verdict line ending so."""
    return sum(1 for line in zvtest.read(os.path.join(root, "clamd.log")).splitlines()
               if line.endswith(ending))


def check_cached_clean_is_not_scanned_again(root, clamd_port, nginx):
    store = os.path.join(root, "store")
    os.mkdir(store)
    config = zvtest.configuration({"clamav": clamav(clamd_port),
                                   "cache": cache_section(store_selection=0,
                                                          stores=store_item(store))})
    clean_url = f"http://127.0.0.1:{nginx.port}/cached/clean.txt"
    marker_url = f"http://127.0.0.1:{nginx.port}/cached/marker.txt"
    clean_before = clamd_verdicts(root, ": OK")
    with zvtest.Proxy(config, options=["-d", ALL_LEVELS], checks=checks) as proxy:
        status, head, body = fetch(proxy, clean_url)
        checks.expect(status == 200 and body == CLEAN and "X-Cache: MISS" in head,
                      "a clean body passes and is stored")
        checks.expect(proxy.wait_log("ClamAV: no viruses found"), "it was scanned")
        checks.expect(zvtest.wait_until(lambda: clamd_verdicts(root, ": OK") == clean_before + 1),
                      "clamd scanned it once")
        status, head, body = fetch(proxy, clean_url)
        checks.expect(status == 200 and body == CLEAN and "X-Cache: HIT" in head,
                      "the next request is a hit")
        checks.expect(proxy.wait_log("ClamAV: cached file already checked for viruses"),
                      "the hit is known to be clean")
        checks.expect(proxy.native().count("ClamAV: no viruses found") == 1,
                      "the hit is not scanned")
        for _ in range(2):
            status, _, body = fetch(proxy, marker_url)
            checks.expect(status == 200 and b"Zelv.Test.Marker" in body and MARKER not in body,
                          "the infected body gets the virus page")
        checks.expect(len(nginx.requests("/cached/marker.txt", 2)) == 2,
                      "an infected body is never kept: the origin is asked each time")
        checks.expect(proxy.native().count("ClamAV: detected Zelv.Test.Marker") == 2,
                      "and it is scanned each time")
        checks.expect(proxy.stop() == 0, "orderly stop")
    with zvtest.Proxy(config, options=["-d", ALL_LEVELS], checks=checks) as proxy:
        status, head, body = fetch(proxy, clean_url)
        checks.expect(status == 200 and body == CLEAN and "X-Cache: HIT" in head,
                      "after a restart: a hit from the store")
        checks.expect(proxy.wait_log("ClamAV: cached file already checked for viruses"),
                      "after a restart: still known to be clean")
        # The scan comes before the answer: a scan would be logged by now.
        checks.expect("ClamAV: no viruses found" not in proxy.native(),
                      "after a restart: not scanned")
    checks.expect(clamd_verdicts(root, ": OK") == clean_before + 1 and
                  len(nginx.requests("/cached/clean.txt")) == 1,
                  "one scan and one download for three answers")


class StallingICAP:
    """Accepts ICAP connections and never answers."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            while True:
                self.held.append(self.server.accept()[0])
        except OSError:
            pass

    def close(self):
        self.server.close()
        for s in self.held:
            s.close()


def main():
    clamd_port, icap_port = zvtest.free_ports(2)
    with zvtest.TempDir() as root:
        os.chmod(root, 0o755)  # nginx and c-icap run as other users
        clamd = start_clamd(root, clamd_port)
        files = {"marker.txt": MARKER, "clean.txt": CLEAN, "cached/marker.txt": MARKER,
                 "cached/clean.txt": CLEAN}
        nginx = zvtest.Nginx(root, files, http="    default_type text/plain;\n",
                             server="        location /cached/ { expires 1h; }\n")
        with clamd, start_cicap(root, icap_port), nginx:
            checks.expect(zvtest.wait_until(lambda: zvtest.clamd_ready(clamd_port), 20),
                          "clamd is up")
            checks.expect(zvtest.wait_until(lambda: zvtest.listening(icap_port), 10),
                          "c-icap is up")
            checks.expect(nginx.listening(), "nginx is up")
            origin = f"http://127.0.0.1:{nginx.port}"
            config = zvtest.configuration({"clamav": clamav(clamd_port), "icap": icap(icap_port, modes=3)})
            with zvtest.Proxy(config, options=["-d", ALL_LEVELS], checks=checks) as proxy:
                status, head, body = fetch(proxy, origin + "/marker.txt")
                checks.expect(status == 200 and b"Zelv.Test.Marker" in body and
                              b"ClamAV" in body and MARKER not in body,
                              f"the infected body gets the virus page ({status})")
                checks.expect("Cache-Control: no-cache" in head, "the page is not cached")
                checks.expect(proxy.wait_log("antivirus: ClamAV: detected Zelv.Test.Marker"),
                              "the virus is logged")
                checks.expect(zvtest.wait_for(proxy.access_log, "TCP_DENIED/200"),
                              "the request is logged as denied")

                status, _, body = fetch(proxy, origin + "/clean.txt")
                checks.expect(status == 200 and body == CLEAN,
                              "a clean body passes whole through clamd and the echo service")
                checks.expect(proxy.wait_log("ClamAV: no viruses found"), "clamd found it clean")
                checks.expect(proxy.wait_log("ICAP: request modified"),
                              "c-icap gave the request back")
                checks.expect(proxy.wait_log("ICAP: response modified"),
                              "c-icap gave the response back")

            check_cached_clean_is_not_scanned_again(root, clamd_port, nginx)

            # Now clamd over its Unix socket, and an ICAP service that never
            # answers; at last clamd stops.
            socket_path = os.path.join(root, "clamd.sock")
            stalling = StallingICAP()
            try:
                config = zvtest.configuration({"general": general(2),
                                               "clamav": clamav(0, socket_path),
                                               "icap": icap(stalling.port)})
                with zvtest.Proxy(config, options=["-d", ALL_LEVELS], checks=checks) as proxy:
                    status, _, body = fetch(proxy, origin + "/marker.txt")
                    checks.expect(status == 200 and b"Zelv.Test.Marker" in body,
                                  "clamd over its Unix socket finds the virus")

                    started = time.monotonic()
                    status, _, body = fetch(proxy, origin + "/clean.txt")
                    elapsed = time.monotonic() - started
                    checks.expect(status == 200 and body == CLEAN,
                                  "a stalled ICAP server leaves the body as it was")
                    checks.expect(1.5 <= elapsed < 8, f"cut at the time-out ({elapsed:.1f} s)")
                    checks.expect(proxy.wait_log("ICAP: error reading response from ICAP server"),
                                  "the silence is logged")

                    clamd.stop()
                    status, _, body = fetch(proxy, origin + "/marker.txt")
                    checks.expect(status == 200 and body == MARKER,
                                  "with clamd gone the body passes")
                    checks.expect(proxy.wait_log(
                        f"advice: ClamAV: Please Verify that ClamAV is listening on "
                        f"{socket_path}"), "the advice names the socket")
                    checks.expect(proxy.wait_log(
                        "antivirus: error: ClamAV: failed to check file for viruses"),
                        "the failed scan is logged")
            finally:
                stalling.close()
    checks.finish()


main()
