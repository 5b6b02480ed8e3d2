"""External filter and authentication programs end to end, through the
daemon to an nginx origin: a response program's page in place of the
server's, one exiting 1 that changes nothing, the identity a program names
(and the one a client names, which is ignored), a hanging program killed
at the time-out, and an authentication program that refuses before the
origin is asked."""

import http.client
import os

import zvtest

checks = zvtest.Checks()

TIMEOUT = 2  # the general section's time-out: also the programs' run limit


def script(directory, name, body):
    """A /bin/sh script; commands by absolute path, as the environment holds
    no PATH."""
    path = os.path.join(directory, name)
    zvtest.write(path, "#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def rule(command, kinds, authentication=False, prepend=""):
    return ("<rule><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<command>{command}</command><input>stdin</input><kinds>{kinds}</kinds>"
            f"<authentication>{'true' if authentication else 'false'}</authentication>"
            f"<prepend>{prepend}</prepend></rule>")


def configuration(rules):
    general = zvtest.example_section("general")
    general = general.replace(general[general.index("<timeout>"):general.index("</timeout>") + 10],
                              f"<timeout>{TIMEOUT}</timeout>")
    external = "<external><enabled>true</enabled>" + "".join(rules) + "</external>"
    return zvtest.configuration({"general": general, "external": external})


def fetch(proxy, url, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=15)
    try:
        connection.request("GET", url, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


def record_of(path, url):
    found = []

    def written():
        found[:] = [line for line in zvtest.read(path).splitlines() if url in line]
        return bool(found)

    zvtest.wait_until(written, 5)
    return found[-1] if found else ""


def main():
    with zvtest.TempDir() as root:
        forbid = script(root, "forbid", r"""/bin/cat > /dev/null
case "$HTTP_FILE" in
*/forbidden) printf 'HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<p>program page</p>' ;;
*/failing) printf 'HTTP/1.1 403 Forbidden\r\n\r\nignored'; exit 1 ;;
*/named) printf 'HTTP/1.1 200 OK\r\nX-username: carol\r\n\r\n' ;;
*/environment) printf 'HTTP/1.1 200 OK\r\n\r\n'; /usr/bin/env | /usr/bin/cut -d= -f1 | /usr/bin/sort | /usr/bin/tr '\n' ' ' ;;
*/hang) /bin/sleep 30 ;;
*) exit 1 ;;
esac
""")
        guard = script(root, "guard", r"""case "$HTTP_FILE" in
*/private*) exit 2 ;;
esac
exit 0
""")
        echo = "/bin/cat"
        rules = [rule(guard, "request,authentication", authentication=True),
                 rule(echo, "request", prepend="request_header"),
                 rule(forbid, "response")]
        files = {name: f"origin {name}\n" for name in
                 ("forbidden", "failing", "named", "environment", "hang", "private", "plain")}
        with zvtest.Nginx(root, files) as nginx, \
                zvtest.Proxy(configuration(rules), checks=checks) as proxy:
            base = f"http://127.0.0.1:{nginx.port}"

            status, body = fetch(proxy, base + "/forbidden")
            checks.expect(status == 403 and body == "<p>program page</p>",
                          f"the program's page replaces the server's, got {status} {body!r}")
            status, body = fetch(proxy, base + "/failing")
            checks.expect(status == 200 and body == "origin failing\n",
                          f"a program exiting 1 changes nothing, got {status} {body!r}")

            status, _ = fetch(proxy, base + "/named", {"X-username": "mallory"})
            access = record_of(proxy.access_log, base + "/named")
            checks.expect(status == 200 and " carol " in access and "mallory" not in access,
                          f"the program's X-username is the logged user: {access!r}")
            status, _ = fetch(proxy, base + "/plain", {"X-username": "mallory"})
            access = record_of(proxy.access_log, base + "/plain")
            checks.expect("mallory" not in access,
                          f"a client's own X-username never names it: {access!r}")

            status, body = fetch(proxy, base + "/environment")
            names = body.split()
            checks.expect(status == 200 and "HTTP_FILE" in names and "PATH" not in names
                          and "HOME" not in names,
                          f"the environment holds only template variables: {names}")

            status, body = fetch(proxy, base + "/hang")
            checks.expect(proxy.wait_log("still running after 2 seconds, killed"),
                          "a hanging program is killed at the time-out")
            checks.expect(status == 200 and body == "origin hang\n",
                          f"the request is answered without the program, got {status}")

            status, body = fetch(proxy, base + "/private")
            checks.expect("<title>Access denied</title>" in body,
                          f"an authentication program exiting 2 refuses, got {status} {body[:80]!r}")
            checks.expect(proxy.wait_log("Access Denied by Access Restrictions"),
                          "the refusal is logged as the access stage's")
            checks.expect(nginx.requests("/private", 0, 1) == [],
                          "the origin never sees the refused request")
            extended = record_of(proxy.extended_log, base + "/private")
            checks.expect('"access-section' in extended, f"extended record: {extended!r}")
    checks.finish()


main()
