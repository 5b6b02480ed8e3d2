"""The FTP gateway end to end against pyftpdlib: a file with the size and
date of its listing, in passive and in active mode; a stale anonymous copy
revalidated by its listing date without a second RETR, and fetched again
once the date changed; named users never cached; directory pages with the
redirect, sorting, filtering, an action and the raw listing; the refusals
(wrong password, missing file, unreadable file) as pages with the pooled
control connection still usable after them; values with CR or LF refused
before anything reaches the server; one login for many requests."""

import os

import ftptest
import zvtest

checks = zvtest.Checks()
A1000 = b"a" * 1000


def check_file(proxy, ftp, client, url):
    status, headers, body = client.get(url)
    checks.expect(status == 200 and body == A1000,
                  f"the file comes whole through the proxy ({status}, {len(body)} bytes)")
    checks.expect(headers.get("content-length") == "1000", "its length is the listed size")
    checks.expect(headers.get("last-modified") == "Tue, 02 Jan 2024 00:00:00 GMT",
                  f"its date is the listed one ({headers.get('last-modified')})")


def check_cache(proxy, ftp, client, base):
    url = base + "/pub/f1000.bin"
    checks.expect(ftptest.wait_access(proxy, "TCP_MISS/200"), "the first download is a miss")
    ftptest.pause_until_stale()
    status, headers, body = client.get(url)
    checks.expect(status == 200 and body == A1000 and "age" in headers,
                  "a stale copy with the same listing date is served with an Age")
    checks.expect(ftptest.wait_access(proxy, "TCP_REFRESH_HIT/200"),
                  "the access log shows the refresh hit")
    retrs = [c for c in ftp.commands("RETR") if c.endswith("f1000.bin")]
    checks.expect(len(retrs) == 1, f"the revalidated copy was not fetched again ({retrs})")
    checks.expect(proxy.wait_log("ftp: validated: " + url), "the validation is logged")

    ftptest.file_write(os.path.join(ftp.root, "pub", "f1000.bin"), A1000, ftptest.FEB_3)
    ftptest.pause_until_stale()
    status, headers, body = client.get(url)
    checks.expect(status == 200 and body == A1000 and
                  headers.get("last-modified") == "Sat, 03 Feb 2024 00:00:00 GMT",
                  f"a changed listing date fetches the file again ({headers})")
    checks.expect(ftptest.wait_access(proxy, "TCP_REFRESH_MISS/200"),
                  "the access log shows the refresh miss")

    named = base.replace("ftp://", "ftp://fuser:fpass@") + "/pub/f1000.bin"
    for _ in range(2):
        status, _, body = client.get(named)
        checks.expect(status == 200 and body == A1000, "a named user downloads the file")
    retrs = [c for c in ftp.commands("RETR") if c.endswith("f1000.bin")]
    misses = [line for line in ftptest.wait_access(proxy, "f1000.bin", 5) if "TCP_MISS/200" in line]
    checks.expect(len(retrs) == 4 and len(misses) == 3,
                  f"a named user's downloads are never stored ({retrs})")


def check_directories(proxy, ftp, client, base):
    status, headers, body = client.get(base + "/pub")
    checks.expect(status == 302 and headers.get("location") == "/pub/" and
                  headers.get("content-length") == "0",
                  f"a directory without its slash is redirected ({status} {headers})")
    checks.expect(ftptest.wait_access(proxy, "/302 "), "the redirect is logged with its status")

    status, headers, body = client.get(base + "/pub/")
    port = base.rsplit(":", 1)[1]
    checks.expect(status == 200 and ftptest.title(body) ==
                  f"Directory listing for ftp://127.0.0.1:{port}/pub/",
                  f"a directory gets its page ({status}, {ftptest.title(body)!r})")
    checks.expect(ftptest.link_names(body) == ["f1000.bin", "notes.txt", "readme.md", "sub/"],
                  f"the page lists the entries by name ({ftptest.link_names(body)})")
    checks.expect(b">DIR<" in body, "a subdirectory shows DIR")

    _, _, body = client.get(base + "/pub/?action=rematch&argument=%5C.TXT%24")
    checks.expect(ftptest.link_names(body) == ["notes.txt"],
                  f"rematch keeps the matching names ({ftptest.link_names(body)})")
    _, _, body = client.get(base + "/pub/?order=descending&field=size")
    checks.expect(ftptest.link_names(body) == ["f1000.bin", "readme.md", "notes.txt", "sub/"],
                  f"by size descending, files come first ({ftptest.link_names(body)})")

    raw = base.replace("ftp://", "ftp://xx--raw.")
    status, _, body = client.get(raw + "/pub/")
    checks.expect(status == 200 and b"Raw contents of" in body and b"f1000.bin" in body and
                  b"-rw-" in body, "the raw command shows the listing as it came")
    status, _, body = client.get(raw + "/pub/readme.md")
    checks.expect(status == 200 and b"<pre>" + b"r" * 50 + b"</pre>" in body,
                  f"the raw command shows a file held whole as text ({status})")

    user = base.replace("ftp://", "ftp://fuser:fpass@")
    _, _, body = client.get(user + "/pub/?action=mkdir&argument=made")
    checks.expect(os.path.isdir(os.path.join(ftp.root, "pub", "made")) and
                  "made/" in ftptest.link_names(body), "mkdir makes the directory it names")
    status, _, body = client.get(user + "/pub/?action=rename&filename=made%2F&argument=moved")
    checks.expect(os.path.isdir(os.path.join(ftp.root, "pub", "moved")) and
                  "moved/" in ftptest.link_names(body), "rename renames it")


def check_refusals(proxy, ftp, client, base):
    host = base[len("ftp://"):]
    status, _, body = client.get(f"ftp://fuser:bad@{host}/pub/f1000.bin")
    checks.expect(status == 404 and ftptest.title(body) == "Authorization failed",
                  f"a wrong password gets the badauth page ({status}, {ftptest.title(body)!r})")
    checks.expect(proxy.wait_log(
        "ftp: authentication failed for user: fuser, reason: invalid password"),
        "the wrong password is logged")

    status, _, body = client.get(base + "/nope/x.bin")
    checks.expect(status == 404 and ftptest.title(body) == "File not found",
                  f"a missing file gets the nofile page ({status}, {ftptest.title(body)!r})")
    checks.expect(proxy.wait_log(f"ftp: file not found GET {base}/nope/x.bin"),
                  "the missing file is logged")

    os.chmod(os.path.join(ftp.root, "pub", "notes.txt"), 0)
    status, _, body = client.get(base + "/pub/notes.txt")
    checks.expect(status == 404 and ftptest.title(body) == "File not found",
                  f"a listed file the server refuses gets the nofile page ({status})")
    status, _, body = client.get(base + "/pub/")
    checks.expect(status == 200 and "notes.txt" in ftptest.link_names(body),
                  "the next request on the pooled connection gets its directory page")
    os.chmod(os.path.join(ftp.root, "pub", "notes.txt"), 0o644)

    before = len(ftp.commands("MKD")) + len(ftp.commands("DELE"))
    user = base.replace("ftp://", "ftp://fuser:fpass@")
    status, _, _ = client.get(user + "/pub/?action=mkdir&argument=a%0d%0aDELE%20f1000.bin")
    checks.expect(status == 400, f"a CR or LF in an action's argument is refused ({status})")
    status, _, _ = client.get(base + "/pub/f1000.bin%0d%0aDELE%20f1000.bin")
    checks.expect(status == 400, f"a CR or LF in the path is refused ({status})")
    status, _, _ = client.get(f"ftp://x%0d%0aDELE%20pub%2Ff1000.bin:pw@{host}/")
    # Such a user makes the request head invalid: the proxy closes without an answer.
    checks.expect(status in (None, 400), f"a CR or LF in the user is refused ({status})")
    after = len(ftp.commands("MKD")) + len(ftp.commands("DELE"))
    checks.expect(after == before and os.path.exists(os.path.join(ftp.root, "pub", "f1000.bin")),
                  "no command of a refused request reached the server")
    checks.expect(proxy.wait_log("Breach: ftp: CR, LF or NUL in the argument"),
                  "the refusal is logged as a breach")


def check_head(proxy, ftp, client, base):
    retrs = len(ftp.commands("RETR"))
    status, headers, body = client.get(base + "/pub/readme.md", method="HEAD")
    checks.expect(status == 200 and headers.get("content-length") == "50" and body == b"",
                  f"HEAD gets the head only ({status} {headers})")
    checks.expect(len(ftp.commands("RETR")) == retrs, "HEAD fetches nothing")


def check_pool(proxy, ftp):
    logins = [c for c in ftp.commands("USER") if "anonymous" in c]
    checks.expect(len(logins) == 1,
                  f"every anonymous request ran on one pooled, logged-in session ({logins})")
    checks.expect(proxy.wait_log("Connection Pool: hit: ftp://:*@127.0.0.1"),
                  "the session came from the server pool")


def serve(ftp, passive):
    pasv = len(ftp.commands("PASV"))
    with zvtest.Proxy(ftptest.configuration(passive), options=["-d", "268435455"],
                      checks=checks) as proxy:
        client = ftptest.Client(proxy.port)
        base = f"ftp://127.0.0.1:{ftp.port}"
        check_file(proxy, ftp, client, base + "/pub/f1000.bin")
        if passive:
            check_cache(proxy, ftp, client, base)
            check_directories(proxy, ftp, client, base)
            check_pool(proxy, ftp)
            check_refusals(proxy, ftp, client, base)
            check_head(proxy, ftp, client, base)
        else:
            status, _, body = client.get(base + "/pub/")
            checks.expect(status == 200 and "f1000.bin" in ftptest.link_names(body),
                          "in active mode the directory page comes too")
            checks.expect(len(ftp.commands("PORT")) == 3 and len(ftp.commands("PASV")) == pasv,
                          "active mode asks for PORT data connections")
        client.close()


with zvtest.TempDir() as directory:
    with ftptest.FtpServer(directory) as ftp:
        pub = os.path.join(ftp.root, "pub")
        ftptest.file_write(os.path.join(pub, "f1000.bin"), A1000)
        ftptest.file_write(os.path.join(pub, "notes.txt"), b"notes text\n")
        ftptest.file_write(os.path.join(pub, "readme.md"), b"r" * 50)
        os.makedirs(os.path.join(pub, "sub"))
        ftp.chown()
        serve(ftp, passive=True)
        ftptest.file_write(os.path.join(pub, "f1000.bin"), A1000)
        serve(ftp, passive=False)
checks.finish()
