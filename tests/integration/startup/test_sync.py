"""A slave (-M, -I 2) taking its configuration from a master's "/xml" page,
signed with a shared key (-K): two daemons on loopback for the main paths
(sections taken and saved, an unchanged master taken once, -S/-E, a wrong
key, no key, master down, a configuration by URL taken only when signed)
and a small HTTP stub for what a real master never sends (500, 304, no
Last-Modified, a body cut short, a signed document too large to hold, of
the wrong root or lacking a section)."""

import hashlib
import hmac
import os
import re
import socket
import subprocess
import urllib.parse

import zvtest

checks = zvtest.Checks()

KEY = b"shared sync key"
# Every level, DEBUG included: the "already" line is a debug line.
ALL_LEVELS = str(0x1FFFFFFF)
BLOCKED = "/sync-blocked/"
XML_PATH = "/zelvantor.config/xml"


def key_file(directory, name, key, mode=0o600):
    path = os.path.join(directory, name)
    zvtest.write(path, key.decode() + "\n")
    os.chmod(path, mode)
    return path


def master_configuration():
    url = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
           "<template_name></template_name><deny><enabled>true</enabled>"
           f"<path>^{BLOCKED}</path></deny></url-filtering>")
    return zvtest.configuration({"url-filtering": url})


def slave(master_port, *options):
    return zvtest.Proxy(zvtest.configuration(), checks=checks,
                        options=["-M", f"127.0.0.1:{master_port}", "-I", "2", "-d", ALL_LEVELS,
                                 *options])


def count(proxy, text):
    return proxy.native().count(text)


def check_taken(master, key):
    with slave(master.port, "-K", key) as proxy:
        where = f"127.0.0.1:{master.port}"
        saved = f"synchronized local configuration file {proxy.config_path}"
        checks.expect(proxy.wait_log(saved), "the slave saves the master's configuration")
        log = proxy.native()
        checks.expect(f"syncronizing with {where}" in log, "the sync names the master")
        for name in ("Taxoras", "access", "url-filtering", "urlblacklist"):
            checks.expect(f"syncronized section: {name}\n" in log, f"section {name} is taken")
        checks.expect(BLOCKED in zvtest.read(proxy.config_path),
                      "the master's URL rule is in the slave's file")
        status, body = zvtest.fetch(proxy, f"http://127.0.0.1:1{BLOCKED}x")
        checks.expect("<title>Page Blocked</title>" in body,
                      f"the master's rule blocks on the slave, got {status} {body[:80]!r}")
        # Two more ticks: the unchanged master is fetched but not taken again.
        already = f"sync: already syncronized with {where} at "
        checks.expect(proxy.wait_log(already, 6), "the next tick finds nothing new")
        checks.expect(zvtest.wait_until(lambda: count(proxy, already) >= 2, 6),
                      "every tick asks the master")
        checks.expect(count(proxy, f"syncronizing with {where}") == 1,
                      "an unchanged master is taken once")
        checks.expect("sync: failed" not in proxy.native(), "no failure on the way")


def check_selected(master, key):
    with slave(master.port, "-K", key, "-S", "url-filtering,,Cache", "-E", "CACHE") as proxy:
        checks.expect(proxy.wait_log("synchronized local configuration file"),
                      "a selected sync saves")
        taken = re.findall(r"syncronized section: (\S+)", proxy.native())
        checks.expect(taken == ["url-filtering"], f"-S with -E takes url-filtering only: {taken}")


def check_refused(master, wrong_key):
    with slave(master.port, "-K", wrong_key) as proxy:
        before = zvtest.read(proxy.config_path)
        checks.expect(proxy.wait_log(f"sync: invalid data recieved from 127.0.0.1:{master.port}"),
                      "a wrong key's signature is refused")
        checks.expect(proxy.wait_log("sync: failed to syncronize with master"),
                      "the refusal fails the sync")
        checks.expect("syncronizing with" not in proxy.native(), "nothing is loaded")
        checks.expect(zvtest.read(proxy.config_path) == before, "the file stays")
    with slave(master.port) as proxy:
        refused = "sync: refused to syncronize with"
        checks.expect(proxy.wait_log(refused), "a slave without a key refuses")
        lines = [l for l in proxy.native().splitlines() if "sync" in l]
        checks.expect(lines and all(refused in l for l in lines),
                      f"one line a tick for a slave without a key: {lines}")


def load_page(proxy, name):
    """The interface's load page asked to load name in place of the
    configuration; the page's text."""
    return zvtest.fetch(proxy, "http://zelvantor.config/load",
                        {"Referer": "http://zelvantor.config/",
                         "Content-Type": "application/x-www-form-urlencoded"}, "POST",
                        urllib.parse.urlencode({"filename": name, "overwrite": "yes"}))[1]


REFUSED = "configuration from 127.0.0.1 refused: its signature does not hold"


def check_configuration_by_url(master, key):
    """With a sync key, a configuration given by URL loads only when signed:
    an unsigned or wrongly signed document is refused with its line and
    changes nothing, the master's signed "/xml" is taken."""
    # The master's rules: taken, they would block BLOCKED.
    document = master_configuration().encode()
    wrong = hmac.new(b"another key", STAMP.encode() + b"\n" + document, hashlib.sha256)
    with zvtest.Proxy(zvtest.configuration(), checks=checks, options=["-K", key]) as proxy:
        for what, signature in (("unsigned", None), ("wrongly signed", wrong.hexdigest())):
            head = (f"HTTP/1.1 200 OK\r\nConnection: close\r\nLast-Modified: {STAMP}\r\n"
                    f"Content-Length: {len(document)}\r\n")
            if signature:
                head += f"X-Config-Signature: {signature}\r\n"
            answer = (head + "\r\n").encode() + document

            def serve(conn):
                with conn:
                    conn.settimeout(5)
                    if zvtest.head_read(conn, b"")[0] is not None:
                        conn.sendall(answer)

            stub = zvtest.Listener(serve)
            try:
                before = count(proxy, REFUSED)
                page = load_page(proxy, f"http://127.0.0.1:{stub.port}{XML_PATH}")
            finally:
                stub.close()
            checks.expect("Load failed" in page and count(proxy, REFUSED) == before + 1,
                          f"a configuration by URL, {what}, is refused: {page[-200:]!r}")
        status, body = zvtest.fetch(proxy, f"http://127.0.0.1:1{BLOCKED}x")
        checks.expect("Page Blocked" not in body, "a refused document changes nothing")
        page = load_page(proxy, f"http://127.0.0.1:{master.port}{XML_PATH}")
        status, body = zvtest.fetch(proxy, f"http://127.0.0.1:1{BLOCKED}x")
        checks.expect("File loaded" in page and "<title>Page Blocked</title>" in body,
                      f"the master's signed document is taken: {page[-200:]!r} {status}")


def check_master_down(key):
    port = zvtest.free_port()
    with slave(port, "-K", key) as proxy:
        checks.expect(proxy.wait_log(f"sync: No Response from 127.0.0.1:{port}"),
                      "a master that is down is logged")
        checks.expect(proxy.wait_log("sync: failed to syncronize with master"),
                      "and fails the sync")


def check_exposed_key(directory):
    exposed = key_file(directory, "exposed.key", KEY, 0o640)
    result = zvtest.run([zvtest.arguments().daemon, "-f", "-K", exposed, "-c", "/nonexistent"],
                        timeout=10)
    checks.expect(result.returncode != 0 and "readable by group or others" in result.stderr,
                  f"a key readable by the group is refused: {result.returncode} "
                  f"{result.stderr[:120]!r}")


def signed(stamp, body):
    return hmac.new(KEY, stamp.encode() + b"\n" + body, hashlib.sha256).hexdigest()


STAMP = "Tue, 15 Dec 2026 10:00:00 GMT"
WRONG_ROOT = b"<other><access></access></other>"


def lacking():
    """The example configuration without the section that sorts first."""
    text = zvtest.configuration().replace(zvtest.example_section("Taxoras"), "")
    return text.encode()


def stub_answers():
    """The stub's answers in order, with the line each must give."""
    LACKING = lacking()
    OVERSIZED = LACKING + b" " * (5 << 20)
    def answer(status, body=b"", stamp=STAMP, length=None, signature=True):
        head = [f"HTTP/1.1 {status} X", "Connection: close",
                f"Content-Length: {len(body) if length is None else length}"]
        if stamp:
            head.append(f"Last-Modified: {stamp}")
        if signature:
            head.append(f"X-Config-Signature: {signed(stamp or '', body)}")
        return ("\r\n".join(head) + "\r\n\r\n").encode() + body

    return [
        (answer(500), "responded with 500"),
        (answer(304), "responded with 304"),
        (answer(200, LACKING, stamp=None), "sync: Cannot estimate last configuration update of "
                                           "127.0.0.1"),
        (answer(200, LACKING, length=len(LACKING) + 100), "sync: No Response from"),
        # Signed and well formed, but larger than a body is held whole.
        (answer(200, OVERSIZED), "sync: No Response from"),
        (answer(200, WRONG_ROOT), "sync: invalid data recieved from"),
        (answer(200, LACKING, signature=False), "sync: invalid data recieved from"),
        (answer(200, LACKING), "sync: failed to syncronize section: Taxoras \n"),
    ]


def check_stub(key):
    answers = stub_answers()
    paths = []

    def serve(conn):
        with conn:
            conn.settimeout(5)
            head, _ = zvtest.head_read(conn, b"")
            if head is None:
                return
            paths.append(head.split(" ")[1])
            index = len(paths) - 1
            if index < len(answers):
                try:
                    conn.sendall(answers[index][0])
                except OSError:
                    pass  # the slave stopped reading a body it refused

    stub = zvtest.Listener(serve)
    try:
        with slave(stub.port, "-K", key) as proxy:
            where = f"127.0.0.1:{stub.port}"
            seen = {}
            for index, (_, line) in enumerate(answers):
                line = line.replace("No Response from", f"No Response from {where}")
                # A line that answers one before gave too must come once more.
                seen[line] = seen.get(line, 0) + 1
                checks.expect(zvtest.wait_until(lambda: count(proxy, line) >= seen[line], 6),
                              f"stub answer {index}: {line!r}")
            checks.expect(proxy.wait_log("sync: failed to synchronize local configuration file "
                                         f"{proxy.config_path}"), "a lacking section fails the save")
            failed = "sync: failed to syncronize with master"
            checks.expect(zvtest.wait_until(lambda: count(proxy, failed) >= len(answers), 6),
                          "every failed tick ends with its line")
            log = proxy.native()
            checks.expect(f"sync: {where} responded with 500\n" in log, "the status is named")
            checks.expect("syncronized section: access\n" in log,
                          "the sections present are still taken")
            checks.expect("synchronized local configuration file" not in log, "nothing saved")
            checks.expect(proxy.process.poll() is None, "the slave keeps running")
    finally:
        stub.close()
    checks.expect(paths and set(paths) == {XML_PATH}, f"the slave asks for {XML_PATH}: {paths}")
    # Excluding the section that the document lacks lets the sync through.
    paths.clear()
    answers[:] = [answers[-1]] * 3
    stub = zvtest.Listener(serve)
    try:
        with slave(stub.port, "-K", key, "-E", "taxoras") as proxy:
            checks.expect(proxy.wait_log("synchronized local configuration file"),
                          "-E of the lacking section makes the sync succeed")
            checks.expect("sync: failed" not in proxy.native(), "without a failure")
    finally:
        stub.close()


def main():
    with zvtest.TempDir() as directory:
        key = key_file(directory, "sync.key", KEY)
        wrong = key_file(directory, "wrong.key", b"another key")
        check_exposed_key(directory)
        with zvtest.Proxy(master_configuration(), checks=checks, options=["-K", key]) as master:
            check_taken(master, key)
            check_selected(master, key)
            check_refused(master, wrong)
            check_configuration_by_url(master, key)
        check_master_down(key)
        check_stub(key)
    checks.finish()


main()
