"""The F-Prot, Kaspersky and Sophie scanners end to end, all three enabled,
against fake daemons (fake_*.py beside this file) and an origin in this
process. F-Prot listens on fixed ports, so the whole test runs in a network
namespace of its own. Each daemon's virus gets its page, status and log
record; unknown, broken and missing answers let the body pass with their
line; a bypass scans nothing; a cached body found clean is not scanned
again, one fetched while a daemon failed is; no temporary file is left."""

import http.server
import os
import subprocess
import sys
import threading

if os.environ.get("ZV_SCANNERS_NETNS") != "1":
    # Everything below (daemon, fakes, origin) lives in the namespace.
    command = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable, *sys.argv]
    sys.exit(subprocess.run(command, env=dict(os.environ, ZV_SCANNERS_NETNS="1"),
                            timeout=250).returncode)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvtest  # noqa: E402
from cache.cachetest import cache_section, store_item  # noqa: E402
from fake_fprot import FakeFProt  # noqa: E402
from fake_kaspersky import FakeKaspersky  # noqa: E402
from fake_sophie import FakeSophie  # noqa: E402

checks = zvtest.Checks()
ALL_LEVELS = str(0x1FFFFFFF)
CLEAN = b"an ordinary clean body\n" * 200


class Origin(http.server.ThreadingHTTPServer):
    """Serves each path's bytes; /cached/ may be kept for an hour."""

    def __init__(self, files):
        self.files = files
        self.hits = {}
        super().__init__(("127.0.0.1", 0), OriginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = self.server.files.get(self.path, b"")
        self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        self.send_response(200 if self.path in self.server.files else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control",
                         "max-age=3600" if self.path.startswith("/cached/") else "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def fetch(proxy, url):
    request = f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    data, _ = zvtest.exchange(proxy.port, request, 15)
    head, _, body = data.partition(b"\r\n\r\n")
    words = head.split(b"\r\n")[0].split()
    return (int(words[1]) if len(words) > 1 else 0), head.decode(errors="replace"), body


def entry(extra=""):
    return ("<scanner><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<template_name></template_name>{extra}</scanner>")


def fprot(options=5, depth=5):
    return (f"<fprot><enabled>true</enabled><template_name></template_name>"
            f"{entry(f'<archive_depth>{depth}</archive_depth><options>{options}</options>')}"
            "</fprot>")


def kaspersky(socket_path):
    return (f"<kaspersky><enabled>true</enabled><template_name></template_name>"
            f"<socket>{socket_path}</socket>{entry()}</kaspersky>")


def sophie(socket_path="", host="", port=0):
    return (f"<sophie><enabled>true</enabled><socket>{socket_path}</socket><host>{host}</host>"
            f"<port>{port}</port><template_name></template_name>{entry()}</sophie>")


def general(tempdir):
    return (zvtest.example_section("general")
            .replace("<timeout>60</timeout>", "<timeout>3</timeout>")
            .replace("<temp_dir>/tmp</temp_dir>", f"<temp_dir>{tempdir}</temp_dir>"))


ACCESS = zvtest.access_section(True, allow=[zvtest.access_rule(
    ip="127.0.0.1", permissions="proxy,urlcommands,bypass")])


def config(tempdir, scanners, extra=None):
    return zvtest.configuration({"general": general(tempdir), "access": ACCESS, **scanners,
                                 **(extra or {})})


def ext_record(proxy, path):
    lines = [line for line in zvtest.read(proxy.extended_log).splitlines() if path in line]
    return lines[-1] if lines else ""


def expect_blocked(proxy, origin, path, status, scanner, record, log_line):
    got, _, body = fetch(proxy, origin + path)
    checks.expect(got == status and scanner.encode() in body and b"MARKER" not in body,
                  f"{path}: the {scanner} virus page with status {status} (got {got})")
    checks.expect(proxy.wait_log(log_line), f"{path}: logged {log_line!r}")
    checks.expect(zvtest.wait_until(lambda: f'"{record}"' in ext_record(proxy, path), 5),
                  f"{path}: extended record {record!r}, got {ext_record(proxy, path)!r}")


def expect_passes(proxy, origin, path, body, log_line):
    got, _, received = fetch(proxy, origin + path)
    checks.expect(got == 200 and received == body, f"{path}: the body passes whole (got {got})")
    checks.expect(proxy.wait_log(log_line), f"{path}: logged {log_line!r}")


FILES = {f"/{name}.txt": f"{name} MARKER {name}\n".encode() * 20 for name in [
    "FPROT-NAMED", "FPROT-CAPS", "FPROT-NONAME", "FPROT-UNKNOWN", "FPROT-NOSUMMARY",
    "FPROT-BROKEN", "KAV-VIRUS", "KAV-BARE230", "KAV-UNKNOWN", "KAV-CLOSE", "SOPHIE-VIRUS",
    "SOPHIE-ERROR"]}
FILES.update({"/clean.txt": CLEAN, "/cached/a.txt": CLEAN, "/cached/b.txt": CLEAN + b"b"})


def check_unix_sophie(root, scandir, origin, fakes):
    fprot_fake, kav, sph = fakes
    scanners = {"fprot": fprot(), "kaspersky": kaspersky(kav.path), "sophie": sophie(sph.path)}
    with zvtest.Proxy(config(scandir, scanners), options=["-d", ALL_LEVELS],
                      checks=checks) as proxy:
        got, _, body = fetch(proxy, origin + "/clean.txt")
        checks.expect(got == 200 and body == CLEAN, f"a clean body passes whole (got {got})")
        for line in ("no viruses detected by F-Prot", "no viruses detected by Kaspersky",
                     "no viruses detected by Sophie"):
            checks.expect(proxy.wait_log(line), f"clean: {line!r}")
        target, seen = fprot_fake.received[-1]
        checks.expect(target.startswith(scandir + "/zv") and
                      target.endswith("?-archive=5%20-ai%20-remote-dtd%20") and
                      len(target.split("?")[0]) == len(scandir) + 9,
                      f"F-Prot's request target: {target}")
        checks.expect(seen == CLEAN, "F-Prot could read the body from the file")
        log = proxy.native()
        tried = [log.find(f"127.0.0.1:{port} ") for port in (10200, 10201, 10202)]
        checks.expect(-1 not in tried and tried == sorted(tried),
                      "F-Prot's ports are tried in turn: 10200 and 10201 refuse, 10202 answers")
        lines = kav.received[-1]["lines"]
        checks.expect(len(lines) == 2 and lines[0].startswith("SCAN xmQPRSTUWabcdefghi " + scandir +
                                                               "/zv") and lines[1] == "QUIT",
                      f"Kaspersky got the SCAN line, then QUIT: {lines}")
        checks.expect(kav.received[-1]["body"] == CLEAN, "Kaspersky could read the body")
        last = sph.received[-1]
        checks.expect(last["mode"] == "unix" and last["file_mode"] == 0o644 and
                      last["body"] == CLEAN and last["path"].startswith(scandir + "/zv"),
                      f"Sophie read the file with mode 0644: {last}")

        expect_blocked(proxy, origin, "/FPROT-NAMED.txt", 202, "F-Prot", "f-prot FProt.Test.Named",
                       "antivirus: detected FProt.Test.Named virus with F-Prot")
        expect_blocked(proxy, origin, "/FPROT-CAPS.txt", 202, "F-Prot", "f-prot FProt.Test.Caps",
                       "detected FProt.Test.Caps virus with F-Prot")
        expect_blocked(proxy, origin, "/FPROT-UNKNOWN.txt", 202, "F-Prot", "f-prot unknown",
                       "detected unknown virus with F-Prot")
        got, _, body = fetch(proxy, origin + "/FPROT-NONAME.txt")
        checks.expect(got == 202 and b"F-Prot" in body and b"MARKER" not in body,
                      f"a detection without a name still blocks (got {got})")
        for path in ("/FPROT-NOSUMMARY.txt", "/FPROT-BROKEN.txt"):
            before = proxy.native().count("error parsing F-Prot result XML")
            got, _, body = fetch(proxy, origin + path)
            checks.expect(got == 200 and body == FILES[path] and
                          proxy.native().count("error parsing F-Prot result XML") == before + 1,
                          f"{path}: passes with the parse error line")

        expect_blocked(proxy, origin, "/KAV-VIRUS.txt", 200, "Kaspersky",
                       "Kaspersky KAV.Test.Virus", "detected KAV.Test.Virus virus with Kaspersky")
        expect_blocked(proxy, origin, "/KAV-BARE230.txt", 200, "Kaspersky", "Kaspersky ",
                       "detected  virus with Kaspersky")
        expect_passes(proxy, origin, "/KAV-UNKNOWN.txt", FILES["/KAV-UNKNOWN.txt"],
                      "warning: unknown response from Kaspersky daemon: 299 what is this")
        expect_passes(proxy, origin, "/KAV-CLOSE.txt", FILES["/KAV-CLOSE.txt"],
                      "antivirus: error checking file for viruses")

        expect_blocked(proxy, origin, "/SOPHIE-VIRUS.txt", 200, "Sophie",
                       "Sophie Sophie.Test.Virus", "detected Sophie.Test.Virus virus with Sophie")
        before = proxy.native().count("error checking file for viruses")
        got, _, body = fetch(proxy, origin + "/SOPHIE-ERROR.txt")
        checks.expect(got == 200 and body == FILES["/SOPHIE-ERROR.txt"] and
                      proxy.native().count("error checking file for viruses") == before + 1,
                      "Sophie's -1 passes the body with the error line")

        counts = [len(fprot_fake.received), len(kav.received), len(sph.received)]
        host = origin.split("//")[1]
        got, _, body = fetch(proxy, f"http://xx--bypass[a].{host}/KAV-VIRUS.txt")
        checks.expect(got == 200 and body == FILES["/KAV-VIRUS.txt"],
                      f"a bypass of the antivirus passes the body (got {got})")
        checks.expect([len(fprot_fake.received), len(kav.received), len(sph.received)] == counts,
                      "and no daemon was asked")


def check_tcp_sophie(scandir, origin, fakes):
    fprot_fake, kav, sph = fakes
    scanners = {"fprot": fprot(options=0), "kaspersky": kaspersky(kav.path),
                "sophie": sophie(host="localhost", port=sph.port)}
    with zvtest.Proxy(config(scandir, scanners), options=["-d", ALL_LEVELS],
                      checks=checks) as proxy:
        expect_passes(proxy, origin, "/clean.txt", CLEAN, "No virus Found")
        target = fprot_fake.targets()[-1]
        checks.expect(target.startswith(scandir + "/zv") and target.endswith("?-remote-dtd%20")
                      and "?" + "-remote-dtd%20" == target[target.index("?"):],
                      f"without options the target ends ?-remote-dtd%20: {target}")
        last = sph.received[-1]
        name, _, size = last["line"].rpartition("/")
        checks.expect(last["mode"] == "tcp" and name.startswith("zv") and len(name) == 8 and
                      size == str(len(CLEAN)) and last["body"] == CLEAN,
                      f"Sophie over TCP got the name and size, then exactly the bytes: "
                      f"{last['line']!r}, {len(last['body'])} bytes")
        expect_blocked(proxy, origin, "/SOPHIE-VIRUS.txt", 200, "Sophie",
                       "Sophie Sophie.Test.Virus", "detected Sophie.Test.Virus virus with Sophie")
        sph.refuse_ok = True
        expect_passes(proxy, origin, "/clean.txt", CLEAN, "'OK' not returned from Sophie")
        sph.refuse_ok = False


def check_all_down(root, scandir, origin):
    scanners = {"fprot": fprot(), "kaspersky": kaspersky(os.path.join(root, "none.sock")),
                "sophie": sophie(host="no-such-host.invalid", port=1)}
    with zvtest.Proxy(config(scandir, scanners), options=["-d", ALL_LEVELS],
                      checks=checks) as proxy:
        got, _, body = fetch(proxy, origin + "/KAV-VIRUS.txt")
        checks.expect(got == 200 and body == FILES["/KAV-VIRUS.txt"],
                      f"with every daemon down the body passes (got {got})")
        for line in ("connection to F-Prot daemon scanner failed",
                     "connection to Kaspersky daemon failed", "error checking file for viruses",
                     "Unknown host no-such-host.invalid \n"):
            checks.expect(proxy.wait_log(line), f"all down: {line!r}")


def check_cache(root, scandir, server, fakes):
    origin = f"http://127.0.0.1:{server.port}"
    fprot_fake, kav, sph = fakes
    store = os.path.join(root, "store")
    os.mkdir(store)
    scanners = {"fprot": fprot(), "kaspersky": kaspersky(kav.path), "sophie": sophie(sph.path)}
    cache = cache_section(store_selection=0, stores=store_item(store))
    with zvtest.Proxy(config(scandir, scanners, {"cache": cache}), options=["-d", ALL_LEVELS],
                      checks=checks) as proxy:
        def scans():
            return proxy.native().count("no viruses detected by F-Prot")

        for path in ("/cached/a.txt", "/cached/b.txt"):
            kav.failing = path == "/cached/b.txt"
            before = scans()
            got, head, body = fetch(proxy, origin + path)
            checks.expect(got == 200 and body == FILES[path] and "X-Cache: MISS" in head,
                          f"{path}: passes and is stored")
            checks.expect(zvtest.wait_until(lambda: scans() == before + 1, 5), f"{path}: scanned")
        kav.failing = False
        before = scans()
        got, head, body = fetch(proxy, origin + "/cached/a.txt")
        checks.expect(got == 200 and body == FILES["/cached/a.txt"] and "X-Cache: HIT" in head,
                      "a clean object is a hit")
        checks.expect(proxy.wait_log("antivirus: cached file already checked for viruses") and
                      scans() == before, "and it is not scanned again")
        got, head, body = fetch(proxy, origin + "/cached/b.txt")
        checks.expect(got == 200 and "X-Cache: HIT" in head, "the other object is a hit too")
        checks.expect(zvtest.wait_until(lambda: scans() == before + 1, 5),
                      "but, fetched while Kaspersky failed, it is scanned again")
        checks.expect(server.hits.get("/cached/a.txt") == 1, "one download of the clean one")


def main():
    with zvtest.TempDir() as root:
        os.chmod(root, 0o755)
        scandir = os.path.join(root, "scan")
        os.mkdir(scandir, 0o750)
        server = Origin(FILES)
        origin = f"http://127.0.0.1:{server.port}"
        fprot_fake = FakeFProt(10202)
        later_port = FakeFProt(10203)
        kav = FakeKaspersky(os.path.join(root, "kav.sock"))
        sph = FakeSophie(os.path.join(root, "sophie.sock"))
        fakes = (fprot_fake, kav, sph)
        try:
            check_unix_sophie(root, scandir, origin, fakes)
            checks.expect(later_port.received == [],
                          "F-Prot is asked on 10202, the first port that answers")
            check_tcp_sophie(scandir, origin, fakes)
            check_cache(root, scandir, server, fakes)
            fprot_fake.close()
            later_port.close()
            check_all_down(root, scandir, origin)
            checks.expect(os.listdir(scandir) == [],
                          f"no temporary file is left: {os.listdir(scandir)}")
        finally:
            for fake in (*fakes, later_port):
                fake.close()
            server.shutdown()
    checks.finish()


main()
