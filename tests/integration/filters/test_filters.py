"""The profile rules and the URL, header and MIME filters end to end: a
client through the daemon to an nginx origin listening on 127.0.0.1 and
127.0.0.2. Each refusal is checked with its page and its access and extended
log records. The "filter" and "mime" URL commands show the deciding rule for
a client from 127.0.0.1, whose access rule grants URL commands; a client from
127.0.0.3 has no such right, and its labels are dropped."""

import http.client
import re

import zvtest

checks = zvtest.Checks()


def start_nginx(directory):
    """nginx answering every path with a line naming it, /a.png as an image,
    and /echo with the request headers it got and an X-Secret header."""
    return zvtest.Nginx(directory, {"a.png": b"\x89PNG\r\n\x1a\n"},
                        addresses=("127.0.0.1", "127.0.0.2"),
                        http="    types { image/png png; }\n",
                        server="""        default_type text/plain;
        location = /a.png { }
        location = /echo {
            add_header X-Secret s;
            return 200 "AL=[$http_accept_language] X=[$http_x_added] UA=[$http_user_agent]\\n";
        }
        location / { return 200 "origin $host$request_uri\\n"; }
""")


# A client without the right to URL commands.
UNCOMMANDED = "127.0.0.3"


def fetch(proxy, url, headers=None, method="GET", source=None):
    """(status, headers as a dict of lower-case names, body) of one request
    through the proxy, from the source address when given."""
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10,
                                            source_address=(source, 0) if source else None)
    try:
        connection.request(method, url, headers=headers or {})
        response = connection.getresponse()
        return (response.status, {k.lower(): v for k, v in response.getheaders()},
                response.read().decode(errors="replace"))
    finally:
        connection.close()


def records(path):
    return [line for line in zvtest.read(path).splitlines() if line and not line.startswith("#")]


def record_of(path, url):
    """The last record of a log that names url, waiting a little for it."""
    found = []

    def written():
        found[:] = [r for r in records(path) if url in r]
        return bool(found)

    zvtest.wait_until(written, 5)
    return found[-1] if found else ""


def unlabelled(url):
    """The URL as the records name it: without its command labels."""
    return re.sub(r"(?<=://)(xx--[^.]*\.)+", "", url)


def expect_refused(proxy, url, title, filter_record, status=200, headers=None):
    code, _, body = fetch(proxy, url, headers)
    checks.expect(code == status and f"<title>{title}</title>" in body,
                  f"{url}: refused with {status} and the page {title!r}, got {code} {body[:80]!r}")
    access = record_of(proxy.access_log, unlabelled(url))
    checks.expect("TCP_DENIED/" in access, f"{url}: access record TCP_DENIED, got {access!r}")
    extended = record_of(proxy.extended_log, unlabelled(url))
    checks.expect(f'"{filter_record}"' in extended,
                  f"{url}: extended record {filter_record!r}, got {extended!r}")


def expect_passed(proxy, url, body_part, headers=None, source=None):
    code, _, body = fetch(proxy, url, headers, source=source)
    checks.expect(code == 200 and body_part in body,
                  f"{url}: the origin's answer {body_part!r}, got {code} {body[:80]!r}")
    extended = record_of(proxy.extended_log, unlabelled(url))
    checks.expect('"- -"' in extended, f"{url}: no filter in the extended record: {extended!r}")


def item(list_name, **fields):
    inner = "".join(f"<{name}>{value}</{name}>" for name, value in fields.items())
    return f"<{list_name}><enabled>true</enabled>{inner}</{list_name}>"


def access_rule(address, permissions):
    return item("allow", log_profiles="false", ip=address, pam="false",
                permissions=permissions)


def deny_first_configuration():
    access = ("<access><allow_first>true</allow_first>"
              + access_rule("127.0.0.1", "interface,proxy,connect,urlcommands")
              + access_rule(UNCOMMANDED, "proxy,connect") + "</access>")
    url = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
           "<template_name></template_name>"
           + item("deny", host=r"^localhost$")
           + item("deny", path="^/secret/")
           + item("deny", path=r"\.(exe|zip)$")
           + item("deny", path="^/open/")
           + item("allow", path="^/open/ok")
           + item("deny", profiles="guest", path="^/guest/")
           + item("deny", profiles="tagged", path="^/tagged/")
           + "</url-filtering>")
    profiles = ("<profiles>" + item("rule", host=r"^127\.0\.0\.2$", add_profiles="guest")
                + item("rule", content_type="^text/plain", add_profiles="textual")
                + item("rule", url_commands="other,tagged", add_profiles="tagged")
                + "</profiles>")
    header = ("<header-filtering><enabled>true</enabled><allow_first>false</allow_first>"
              + item("deny", header_name="accept-language", direction="client")
              + item("add", header_name="X-Added", header_value="yes", direction="client")
              + item("deny", header_name="^x-secret$", direction="server")
              + "</header-filtering>")
    mime = ("<mime-filtering><enabled>true</enabled><allow_first>false</allow_first>"
            "<template_name></template_name>" + item("deny", content_type="^image/")
            + item("deny", profiles="textual", path="^/textual/")
            + "</mime-filtering>")
    return zvtest.configuration({"access": access, "url-filtering": url, "profiles": profiles,
                                 "header-filtering": header, "mime-filtering": mime})


def allow_first_configuration():
    url = ("<url-filtering><enabled>true</enabled><allow_first>true</allow_first>"
           "<template_name>noaccess</template_name>"
           + item("allow", host=r"^127\.0\.0\.1$")
           + item("deny", path="^/deny/")
           + "</url-filtering>")
    return zvtest.configuration({"url-filtering": url})


def check_deny_first(proxy, port):
    one, two = f"http://127.0.0.1:{port}", f"http://127.0.0.2:{port}"
    expect_refused(proxy, f"http://localhost:{port}/x?y=1", "Page Blocked", "url-filter -")
    expect_refused(proxy, f"{one}/secret/a", "Page Blocked", "url-filter -")
    expect_refused(proxy, f"{one}/files/setup.EXE", "Page Blocked", "url-filter -")
    expect_passed(proxy, f"{one}/files/setup.exe.txt", "origin 127.0.0.1/files/setup.exe.txt")
    # Deny first: an allow rule matching the same request lets it through.
    expect_passed(proxy, f"{one}/open/ok", "origin 127.0.0.1/open/ok")
    expect_refused(proxy, f"{one}/open/no", "Page Blocked", "url-filter -")
    # The guest rule applies only where the profile rule added guest.
    expect_refused(proxy, f"{two}/guest/a", "Page Blocked", "url-filter -")
    expect_passed(proxy, f"{one}/guest/a", "origin 127.0.0.1/guest/a")
    checks.expect(proxy.wait_log("url filter: blocked: localhost/x?y=1"),
                  "the refusal by host is logged")
    # The refusal closes the connection: read to its end, not one segment.
    answer, _ = zvtest.exchange(
        proxy.port, b"CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", 10,
        done=lambda got: b"</html>" in got)
    checks.expect(answer.startswith(b"HTTP/1.1 404 ") and b"<title>Page Blocked</title>" in answer,
                  f"a refused CONNECT gets 404 and the page, got {answer[:60]!r}")
    checks.expect('"url-filter -"' in record_of(proxy.extended_log, "localhost:443"),
                  "the refused CONNECT's extended record")

    code, headers, body = fetch(proxy, f"{one}/echo",
                                {"Accept-Language": "de", "User-Agent": "t1"})
    checks.expect(code == 200 and "AL=[] X=[yes] UA=[t1]" in body,
                  f"Accept-Language removed and X-Added added on the way up, "
                  f"User-Agent kept: {body!r}")
    checks.expect("x-secret" not in headers, f"X-Secret removed on the way down: {headers}")
    checks.expect(proxy.wait_log("header: removed: from client: Accept-Language: de") and
                  proxy.wait_log("header: added: to client: X-Added: yes") and
                  proxy.wait_log("header: removed: from server: X-Secret: s"),
                  "the header changes are logged")

    expect_refused(proxy, f"{one}/a.png", "Page Blocked", "mime-filter image/png")
    checks.expect(proxy.wait_log(f"mime filter: blocked: mime-type image/png from "
                                 f"127.0.0.1/a.png"), "the MIME refusal is logged")
    access = record_of(proxy.access_log, f"{one}/a.png")
    checks.expect("TCP_DENIED/200" in access, f"the MIME refusal's record: {access!r}")
    expect_passed(proxy, f"{one}/after-png", "origin 127.0.0.1/after-png")
    # A profile that the response's Content-Type gives.
    expect_refused(proxy, f"{one}/textual/a", "Page Blocked", "mime-filter text/plain")
    expect_passed(proxy, f"{one}/a/textual/", "origin 127.0.0.1/a/textual/")


def expect_match_page(proxy, url, title, shown):
    """The page of a rule-match command: its escaped title, the rows shown,
    and the request's access record."""
    code, _, body = fetch(proxy, url)
    checks.expect(code == 200 and f"<title>{title}</title>" in body and shown in body,
                  f"{url}: the page {title!r} showing {shown!r}, got {code} {body[:300]!r}")
    checks.expect("<script>" not in body, f"{url}: nothing of the request unescaped")
    access = record_of(proxy.access_log, unlabelled(url))
    checks.expect("TCP_MISS/200" in access, f"{url}: the page's access record, got {access!r}")


def check_commands(proxy, port):
    one, labelled = f"http://127.0.0.1:{port}", f"http://xx--filter.127.0.0.1:{port}"
    expect_match_page(proxy, f"{labelled}/secret/<script>",
                      "URL filter match for 127.0.0.1/secret/&lt;script&gt;",
                      "<td>^/secret/</td>")
    # The refusal would be logged before the page's record was written.
    checks.expect("blocked: 127.0.0.1/secret/<script>" not in proxy.native(),
                  "the filter page logs no refusal")
    expect_match_page(proxy, f"{labelled}/fine", "URL filter match for 127.0.0.1/fine",
                      '<tr><td align="center" colspan="2">None</td></tr>')
    expect_match_page(proxy, f"http://xx--mime.127.0.0.1:{port}/a.png?<script>",
                      "MIME filter match for 127.0.0.1/a.png?&lt;script&gt;", "<td>^image/</td>")
    # Without the right the labels go and the request goes on as without.
    expect_passed(proxy, f"{labelled}/secret-not/a", "origin 127.0.0.1/secret-not/a",
                  source=UNCOMMANDED)
    expect_passed(proxy, f"http://xx--mime.127.0.0.1:{port}/plain", "origin 127.0.0.1/plain",
                  source=UNCOMMANDED)

    # A profile chosen by a URL command's name, only for a client that may
    # give commands.
    expect_refused(proxy, f"http://xx--Tagged.127.0.0.1:{port}/tagged/a", "Page Blocked",
                   "url-filter -")
    expect_passed(proxy, f"{one}/tagged/b", "origin 127.0.0.1/tagged/b")
    expect_passed(proxy, f"http://xx--tagged.127.0.0.1:{port}/tagged/c",
                  "origin 127.0.0.1/tagged/c", source=UNCOMMANDED)


def check_allow_first(proxy, port):
    one = f"http://127.0.0.1:{port}"
    expect_passed(proxy, f"{one}/fine", "origin 127.0.0.1/fine")
    # Allow first: a deny rule refuses what an allow rule let in.
    expect_refused(proxy, f"{one}/deny/x", "Access denied", "url-filter -")
    # Nothing allows it: the section's template.
    expect_refused(proxy, f"http://localhost:{port}/", "Access denied", "url-filter -")


with zvtest.TempDir() as directory:
    nginx = start_nginx(directory)
    try:
        with zvtest.Proxy(deny_first_configuration(), checks=checks) as proxy:
            check_deny_first(proxy, nginx.port)
            check_commands(proxy, nginx.port)
        with zvtest.Proxy(allow_first_configuration(), checks=checks) as proxy:
            check_allow_first(proxy, nginx.port)
    finally:
        nginx.stop()
checks.finish()
