"""The cache browser and the "cache" command's page end to end against
nginx, once with TZ=UTC and once with TZ=Europe/Berlin: the first visit,
the unchanged form posted back listing what was fetched this minute, a key
with markup escaped in its link and text, maxsize=10k, bounds around the
current local minute, the page of one object cached and not, and deleting
by the pattern \\.gif$ after which the next request reaches nginx again.
The Berlin daemon runs with a memory cache size of 0 and a disk store: it
still answers 0% used, lists its objects on disk, the object's page names
the store's Path, and the rest holds there as well."""

import os
import re
import sys
import time
import urllib.parse
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))

import ifacetest  # noqa: E402
import zvtest  # noqa: E402
from cachetest import cache_section, fetch, store_item  # noqa: E402
from ifacetest import HOST, curl  # noqa: E402

checks = zvtest.Checks()
REF = f"http://{HOST}/"
COMMANDS = [("<permissions>interface,proxy,transparent<",
             "<permissions>interface,proxy,transparent,urlcommands<")]
FILES = {"a.gif": b"G" * 3000, "b.gif": b"g" * 3000, "big.bin": b"B" * 20000, "q.txt": "quoted"}
ODD = '/q.txt?x="><i>'


def page(proxy, data=None):
    return curl(proxy, f"http://{HOST}/cache", client="127.0.0.3", referer=REF, data=data)


def listed(body):
    """(href, text, size, mem, disk) of each row of the object list."""
    return re.findall(r'<tr class="list(?:even|odd)"><td><a href="([^"]*)">(.*?)</a></td>'
                      r'<td>(\d+)</td><td>(yes|no)</td><td>(yes|no)</td></tr>', body, re.S)


def paths(body):
    return sorted(urllib.parse.urlsplit(row[1].replace("&amp;", "&")).path
                  for row in listed(body))


def unchanged_form(body):
    """The form as a browser posts it back untouched: text and hidden fields
    with their values, each select's chosen option, no box checked."""
    form = body[body.index('<form action="cache"'):]
    form = form[:form.index("</form>")]
    fields = re.findall(r'<input type="(?:text|hidden)" name="(\w+)"(?: size="\d+")? '
                        r'value="([^"]*)">', form)
    for name, options in re.findall(r'<select name="(\w+)">(.*?)</select>', form, re.S):
        fields.append((name, re.search(r"<option selected>([^<]*)</option>", options).group(1)))
    return urllib.parse.urlencode(fields)


def bounds(moment, prefix):
    """The form fields of one bound at a local moment."""
    return (f"&{prefix}month={moment.strftime('%B')}&{prefix}day={moment.day}"
            f"&{prefix}year={moment.year}&{prefix}hour={moment.hour}"
            f"&{prefix}minute={moment.minute}")


def run(zone, memory, store=None):
    stores = store_item(store) if store else ""
    os.environ["TZ"] = zone
    with zvtest.TempDir() as tmp:
        nginx = zvtest.Nginx(tmp, FILES, server="        expires 1h;\n")
        section = cache_section(store_selection=0, stores=stores).replace("<memory_size>64M<",
                                                       f"<memory_size>{memory}<")
        with nginx, ifacetest.start({"cache": section}, checks=checks,
                                    replace=COMMANDS) as proxy:
            origin = f"http://localhost:{nginx.port}"

            r = page(proxy)
            checks.expect(r.status == 200 and "Cache information" in r.body
                          and "<td>Memory cache</td><td>0 entries / 0 bytes / 0% used</td>"
                          in r.body and "Regular expression match" in r.body
                          and "<b>URL</b>" not in r.body, f"{zone}: first visit {r.body[-900:]!r}")

            for name in FILES:
                fetch(proxy.port, f"{origin}/{name}")
            fetch(proxy.port, origin + ODD)
            time.sleep(0.2)
            r = page(proxy)
            memory_line = re.search(r"<td>Memory cache</td><td>([^<]*)</td>", r.body)
            expect = (r"\d+ entries / \d+ bytes / 0% used" if memory == "0"
                      else r"5 entries / \d+ bytes / \d+% used")
            checks.expect(memory_line and re.fullmatch(expect, memory_line.group(1)),
                          f"{zone}: summary {memory_line and memory_line.group(1)}")
            if store:
                checks.expect(re.search(rf"<td>Disk cache {re.escape(store)}</td><td>5 entries / "
                                        r"\d+ bytes / 0% used</td>", r.body),
                              f"{zone}: the store line {re.findall('<td>Disk.*', r.body)}")

            r = page(proxy, unchanged_form(r.body))
            rows = listed(r.body)
            checks.expect(paths(r.body) == ["/a.gif", "/b.gif", "/big.bin", "/q.txt", "/q.txt"]
                          and all(int(row[2]) > len(FILES["a.gif"]) for row in rows
                                  if "gif" in row[1]),
                          f"{zone}: the unchanged form lists what came this minute: {rows}")
            odd = [row for row in rows if "?x=" in row[1]]
            # With a memory size of 0 an object stays in memory until the
            # cleaner runs: only the disk flag is certain then.
            flags = odd and (odd[0][4] == "yes" if store else odd[0][3:] == ("yes", "no"))
            checks.expect(odd and odd[0][0] == f"http://xx--cache.localhost:{nginx.port}"
                          "/q.txt?x=&quot;&gt;&lt;i&gt;" and "&quot;&gt;&lt;i&gt;" in odd[0][1]
                          and '"><i>' not in r.body and flags,
                          f"{zone}: the odd key is escaped: {odd}")

            now = datetime.now(ZoneInfo(zone))
            early, late = now - timedelta(minutes=5), now + timedelta(minutes=5)
            cases = [
                ("show=yes&maxsize=10k", ["/a.gif", "/b.gif", "/q.txt", "/q.txt"]),
                ("show=yes" + bounds(early, "ma") + bounds(early, "aa"), 5),
                ("show=yes" + bounds(late, "ma"), 0),
                ("show=yes" + bounds(early, "mb"), 0),
                ("show=yes" + bounds(early, "ab") + "&mbcurtime=on", 0),
                ("show=yes&pattern=BIG", ["/big.bin"]),
            ]
            for data, expected in cases:
                r = page(proxy, data)
                found = paths(r.body)
                ok = found == expected if isinstance(expected, list) else len(found) == expected
                checks.expect(r.status == 200 and ok, f"{zone}: {data}: {found}")
            r = page(proxy, "show=yes&maxsize=10k")
            checks.expect('name="maxsize" size="10" value="10240"' in r.body,
                          f"{zone}: the form shows the size bound")

            r = curl(proxy, f"http://xx--cache.localhost:{nginx.port}/a.gif", client="127.0.0.3")
            path_row = f"<tr><td>Path</td><td>{store}</td></tr>"
            checks.expect((path_row in r.body) == bool(store), f"{zone}: the Path row")
            title = f"Cache information for http://localhost:{nginx.port}/a.gif"
            checks.expect(r.status == 200 and f"<title>{title}</title>" in r.body
                          and re.search(r"<td>Size</td><td>\d+ bytes</td>", r.body)
                          and "<td>MD5 sum</td>" in r.body and "<td>Flags</td>" in r.body
                          and "Content-Type: image/gif" in r.body
                          and "Nothing found" not in r.body,
                          f"{zone}: cache page: {r.body[-1200:]!r}")
            r = curl(proxy, f"http://xx--cache.localhost:{nginx.port}/none.gif",
                     client="127.0.0.3")
            checks.expect(r.status == 200 and "Nothing found" in r.body
                          and len(nginx.requests("/none.gif")) == 0,
                          f"{zone}: cache page of a miss")

            r = page(proxy, "show=yes&delete=on&pattern=%5C.gif%24")
            checks.expect(listed(r.body) == [], f"{zone}: deleting lists nothing")
            r = page(proxy, "show=yes")
            checks.expect(paths(r.body) == ["/big.bin", "/q.txt", "/q.txt"],
                          f"{zone}: the .gif objects are gone: {paths(r.body)}")
            fetch(proxy.port, f"{origin}/a.gif")
            checks.expect(len(nginx.requests("/a.gif", 2)) == 2,
                          f"{zone}: after the delete a.gif comes from nginx again")


run("UTC", "64M")
with zvtest.TempDir() as store:
    run("Europe/Berlin", "0", store)

checks.finish()
