"""Site categories end to end, in a network namespace of the test's own:
dnsmasq is its only name server and answers the MX queries of the category
zone (adultsite.test scores adult 80 and news 5, feedsite.test games 40,
mailonly.test has an MX that names no category), every *.test host is
127.0.0.1, where nginx answers. A category rule gives "blockedcontent" to
sites scoring 50-100 in porn or adult, and a URL-filter rule refuses that
profile. dnsmasq's query log tells what was looked up. Skipped where no
namespace can be made (it needs root)."""

import os
import re
import socket
import subprocess
import time

import zvtest

checks = zvtest.Checks()
INTERFACE = "http://zelvantor.config"


def zone():
    """The zone the daemon was built with."""
    cache = zvtest.read(os.path.join(os.path.dirname(zvtest.arguments().daemon),
                                     "CMakeCache.txt"))
    found = re.search(r"^ZV_TAXORA_ZONE:\w+=(.*)$", cache, re.M)
    return found.group(1) if found else "cat.zelvantor.test"


ZONE = zone()
RECORDS = ["--local=/test/", "--address=/test/127.0.0.1",
           f"--mx-host=adultsite.test.{ZONE},adult,80", f"--mx-host=adultsite.test.{ZONE},news,5",
           f"--mx-host=feedsite.test.{ZONE},games,40",
           f"--mx-host=mailonly.test.{ZONE},mail.example,10"]


def scores(**slots):
    """The 32 scores as the cache file writes them."""
    names = {"adult": 1, "arts": 3, "games": 10, "news": 21}
    values = [0] * 32
    for name, value in slots.items():
        values[names[name]] = value
    return ",".join(map(str, values))


def item(list_name, **fields):
    inner = "".join(f"<{name}>{value}</{name}>" for name, value in fields.items())
    return f"<{list_name}><enabled>true</enabled>{inner}</{list_name}>"


def configuration(hints):
    access = zvtest.access_section(True, allow=[zvtest.access_rule(
        ip="127.0.0.1", permissions="interface,proxy,transparent", add_profiles="p1")])
    taxoras = ("<Taxoras><enabled>true</enabled>"
               f"<hints_dir>{hints}</hints_dir>"
               + item("rule", log="true", categories="porn,adult", score_range="50-100",
                      add_profiles="blockedcontent")
               + "</Taxoras>")
    url = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
           "<template_name></template_name>" + item("deny", profiles="blockedcontent")
           + "</url-filtering>")
    return zvtest.configuration({"access": access, "Taxoras": taxoras, "url-filtering": url})


def asked(ns, site):
    """How often dnsmasq was asked about site's category record."""
    return ns.queries().count(f"{site}.{ZONE}")


def probe_path():
    """The tool that prints what the proxy's MX lookup finds; None if not built."""
    probe = os.path.join(os.path.dirname(zvtest.arguments().daemon), "zv_mxprobe")
    return probe if os.path.exists(probe) else None


def check_probe(ns):
    """The harness itself: the lookup sees what dnsmasq was given."""
    probe = probe_path()
    if probe is None:
        return
    out = zvtest.run(ns.command([probe, f"adultsite.test.{ZONE}"])).stdout.strip()
    checks.expect(out == "2 " + scores(adult=80, news=5), f"the probe finds adult and news: {out}")


def datagrams(server):
    """How many queries a name server that never answers was sent."""
    server.setblocking(False)
    count = 0
    try:
        while server.recv(2048):
            count += 1
    except BlockingIOError:
        pass
    return count


def check_silent_resolver(ns):
    """Two name servers that read and never answer cost a lookup about 2 s
    in all, not 2 s each: each is asked once."""
    probe = probe_path()
    if probe is None:
        return
    resolv = os.path.join(ns.etc, "resolv.conf")
    saved = zvtest.read(resolv)
    servers = []
    try:
        for address in ("127.0.0.2", "127.0.0.3"):
            servers.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            servers[-1].bind((address, 53))
        zvtest.write(resolv, "nameserver 127.0.0.2\nnameserver 127.0.0.3\n")
        start = time.monotonic()
        out = zvtest.run(ns.command([probe, f"silent.test.{ZONE}"]), timeout=15).stdout
        elapsed = time.monotonic() - start
        sent = [datagrams(server) for server in servers]
    finally:
        zvtest.write(resolv, saved)
        for server in servers:
            server.close()
    checks.expect(out.startswith("0 ") and elapsed < 3.5,
                  f"an unanswering resolver costs about 2 s: {elapsed:.2f} s, {out[:2]!r}")
    checks.expect(sent == [1, 1], f"each name server is asked once: {sent}")


def check_start(proxy, ns, hints, feed):
    checks.expect(proxy.wait_log("Taxoras: read from txfeed:"), "the feed file is read")
    native = proxy.native()
    checks.expect(f"Taxoras: read from {hints}/x.taxoras, records: 1" in native,
                  "the hint file is read")
    checks.expect(asked(ns, "feedsite.test") == 1, "the host of the old access log is looked up")
    checks.expect(not os.path.exists(feed), "the feed file is gone")


def check_requests(proxy, ns, port):
    probed = asked(ns, "adultsite.test")
    for attempt in (1, 2):
        url = f"http://adultsite.test:{port}/a{attempt}"
        status, body = zvtest.fetch(proxy, url)
        checks.expect(status == 200 and "<title>Page Blocked</title>" in body,
                      f"adultsite.test is refused by its profile ({attempt}), got {status}")
        record = zvtest.last_record(proxy.extended_log, url)
        checks.expect('"p1,blockedcontent"' in record, f"its profiles: {record}")
    checks.expect(asked(ns, "adultsite.test") == probed + 1,
                  f"the second request is answered by the cache: {ns.queries()}")
    checks.expect(proxy.wait_log("Added :adultsite.test"), "the site is added to the cache")
    checks.expect("Taxoras: host:adultsite.test Added:  Profile: blockedcontent" in proxy.native(),
                  "the rule logs the profile it adds")

    for attempt in (1, 2):
        before = asked(ns, "mailonly.test")
        status, body = zvtest.fetch(proxy, f"http://mailonly.test:{port}/m")
        checks.expect(status == 200 and "origin mailonly.test" in body,
                      f"mailonly.test passes ({attempt}), got {status} {body[:60]!r}")
        checks.expect(asked(ns, "mailonly.test") > before,
                      f"a site without categories is asked again ({attempt})")
    checks.expect("Taxoras: failed to lookup site: mailonly.test" in proxy.native(),
                  "its failed lookup is logged")

    status, body = zvtest.fetch(proxy, f"http://hinted.test:{port}/h")
    checks.expect(status == 200 and "<title>Page Blocked</title>" in body,
                  f"the hinted site is refused, got {status}")
    checks.expect(asked(ns, "hinted.test") == 0, "the hinted site is not looked up")
    status, body = zvtest.fetch(proxy, f"http://feedsite.test:{port}/f")
    checks.expect(status == 200 and "origin feedsite.test" in body and
                  asked(ns, "feedsite.test") == 1, "the feed's host passes from the cache")


def score_rows(page, site):
    """The two rows of scores shown for site."""
    block = page.split(f'<td class="listhead">{site}</td>', 1)[-1]
    rows = re.findall(r"<tr><td>Score</td>((?:<td>-?\d+</td>){16})</tr>", block)[:2]
    return [[int(cell) for cell in re.findall(r"\d+", row)] for row in rows]


def check_page(proxy, ns):
    before = asked(ns, "adultsite.test")
    status, page = zvtest.fetch(proxy, f"{INTERFACE}/taxora", method="POST",
                         body="domain=adultsite.test,,mailonly.test&refresh=yes",
                         headers={"Referer": f"{INTERFACE}/",
                                  "Content-Type": "application/x-www-form-urlencoded"})
    rows = score_rows(page, "adultsite.test")
    checks.expect(status == 200 and len(rows) == 2 and rows[0][1] == 80 and rows[1][5] == 5,
                  f"the page shows 80 under Adult and 5 under News: {rows}")
    checks.expect(score_rows(page, "mailonly.test") == [[0] * 16] * 2,
                  "a site without answer shows 0s")
    checks.expect(page.index('class="listodd"') < page.index('class="listeven"'),
                  "the sites' header rows alternate")
    checks.expect(asked(ns, "adultsite.test") == before + 1, "refresh asks again")
    checks.expect(not any(q.startswith("zelvantor.config") for q in ns.queries()),
                  "an interface request is not classified")


def check_cache_file(hints, what):
    text = zvtest.read(os.path.join(hints, "taxoras.cache"))
    lines = text.split("\n")
    expected = {f"adultsite.test\t{scores(adult=80, news=5)}",
                f"feedsite.test\t{scores(games=40)}", f"hinted.test\t{scores(adult=90, arts=4)}"}
    checks.expect(text.startswith("\n") and not text.endswith("\n") and lines[0] == "" and
                  sorted(lines[1:]) == sorted(expected),
                  f"{what}: the cache file holds each site once: {text!r}")
    return text


def main():
    if os.geteuid() != 0:
        print("skipped: a network namespace needs root")
        return
    with zvtest.TempDir() as directory:
        hints = os.path.join(directory, "hints")
        os.makedirs(hints)
        zvtest.write(os.path.join(hints, "x.taxoras"), f"hinted.test\t{scores(adult=90, arts=4)}\n")
        old_log = os.path.join(directory, "old-access.log")
        zvtest.write(old_log, "1700000000.000 5 127.0.0.1 TCP_MISS/200 10 GET "
                              "http://feedsite.test:80/ - DIRECT/127.0.0.1 text/plain\n")
        try:
            ns = zvtest.DnsNamespace(directory, RECORDS, prefix="i48-taxfiles-")
            ns.__enter__()
        except subprocess.CalledProcessError as error:
            print(f"skipped: no network namespace here ({error})")
            return
        try:
            check_probe(ns)
            check_silent_resolver(ns)
            nginx = zvtest.Nginx(directory, {}, server="""        default_type text/plain;
        location / { return 200 "origin $host$request_uri\\n"; }
""")
            try:
                with zvtest.Proxy(configuration(hints), checks=checks, options=["-a", old_log],
                                  wrapper=ns.command([])) as proxy:
                    check_start(proxy, ns, hints, old_log + ".txfeed")
                    check_requests(proxy, ns, nginx.port)
                    check_page(proxy, ns)
                    checks.expect(proxy.stop() == 0, "SIGTERM ends the daemon")
                first = check_cache_file(hints, "after SIGTERM")
                inode = os.stat(os.path.join(hints, "taxoras.cache")).st_ino
                before = len(ns.queries())
                with zvtest.Proxy(configuration(hints), checks=checks,
                                  wrapper=ns.command([])) as proxy:
                    checks.expect(proxy.wait_log(
                        f"Taxoras: read from {hints}/taxoras.cache, records: 3"),
                        "a restart reads the cache file back")
                    status, body = zvtest.fetch(proxy, f"http://adultsite.test:{nginx.port}/r")
                    checks.expect("<title>Page Blocked</title>" in body,
                                  "the site is refused from the cache read back")
                checks.expect(check_cache_file(hints, "after a restart") == first and
                              os.stat(os.path.join(hints, "taxoras.cache")).st_ino != inode,
                              "the restart rewrites the same bytes")
                checks.expect(not any("adultsite.test" in q for q in ns.queries()[before:]),
                              "no lookup after the restart")
            finally:
                nginx.stop()
        finally:
            ns.__exit__()
    checks.finish()


main()
