"""What an administrator meets in the interface, one row per case on one
daemon: dialog values the feature could not use are refused with the field
and the reason and come back in the dialog; a URL-command label with "+" is
taken out and acts; an interface request's access record is whole; a wrong
login shows the form again and leaves a security line without the
password."""

import re
import socket

import ifacetest
import zvtest
from ifacetest import HOST, curl

checks = zvtest.Checks()
REF = f"http://{HOST}/"


origin = ifacetest.origin_server()
origin_port = origin.server_address[1]

URL_FILTER = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
              "<template_name></template_name><deny><enabled>true</enabled><comment>origin"
              "</comment><profiles></profiles><host>^127\\.0\\.0\\.1$</host><path></path>"
              "<addresses></addresses><template_name></template_name></deny></url-filtering>")
# The open rule (127.0.0.3) may also bypass filters with URL commands.
OPEN_RULE = ("<permissions>interface,proxy,transparent</permissions>\n      <bypass></bypass>\n"
             "      <interface_user></interface_user>")


def page(proxy, path, data=None, client="127.0.0.3"):
    return curl(proxy, f"http://{HOST}{path}", client=client, referer=REF, data=data)


# Dialog rows: section, subsection, posted fields, the line shown, the value
# that must come back in its input.
DIALOGS = [
    ("port 99999", "network", "listen", "F0=true&F1=c&F2=99999&F3=127.0.0.1",
     "Port must be a port from 1 to 65535, or -1 for none: 99999 is outside 1-65535",
     ("F2", "99999")),
    ("address 1.2.3", "network", "listen", "F0=true&F1=c&F2=3128&F3=1.2.3",
     "Address must be an IPv4 address such as 192.0.2.1: &quot;1.2.3&quot; does not parse",
     ("F3", "1.2.3")),
    ("empty port", "network", "listen", "F0=true&F1=c&F2=&F3=",
     "Port must be a port from 1 to 65535, or -1 for none: it is empty", ("F1", "c")),
    ("uncompilable host expression", "url-filtering", "deny",
     "F0=true&F1=c&F3=%28%5Ba-z&F4=&F5=",
     "Host must be a regular expression: missing terminating ] for character class at "
     "offset 5", ("F3", "([a-z")),
]


def check_dialogs(proxy):
    for name, section, subsection, fields, line, (key, value) in DIALOGS:
        r = page(proxy, "/config", data=f"section={section}&subsection={subsection}"
                 f"&action=add&{fields}")
        checks.expect(line in r.body, f"{name}: the line {line!r}")
        checks.expect(re.search(rf'name="{key}"[^>]*value="{re.escape(value)}"', r.body),
                      f"{name}: the dialog shows {value!r} again to correct")
        checks.expect('value="add"' in r.body, f"{name}: the dialog still adds")
    xml = page(proxy, "/xml").body
    checks.expect("99999" not in xml and "1.2.3<" not in xml and "([a-z" not in xml,
                  "no refused value reached the configuration")


def raw_get(proxy, url, client="127.0.0.3"):
    """Status and body of a GET sent as written (curl reads "[" in a host as
    an IPv6 address); 0 when the proxy closed without an answer."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=8,
                                  source_address=(client, 0)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    reply = ifacetest.Reply(received.decode("latin-1"))
    return reply.status, reply.body


def check_label_with_plus(proxy):
    url = f"http://127.0.0.1:{origin_port}/page"
    status, body = raw_get(proxy, url)
    checks.expect(status != 0 and "origin page" not in body,
                  f"the deny rule blocks the origin: {status}")
    for label, passes in (("xx--bypass[-f+w].", False), ("xx--bypass[+f-w].", True),
                          ("xx--bypass[+c].", False)):
        status, body = raw_get(proxy, url.replace("127.0.0.1", label + "127.0.0.1"))
        checks.expect(status != 0, f"{label}: answered, got {status}")
        checks.expect(("origin page" in body) == passes,
                      f"{label}: the filter {'is' if passes else 'is not'} bypassed")


def check_access_record(proxy):
    # Refused by the URL filter, and logged like any proxied request.
    curl(proxy, f"http://127.0.0.1:{origin_port}/record", client="127.0.0.2")
    page(proxy, "/stats")
    zvtest.wait_for(proxy.access_log, f"http://{HOST}:80/stats")
    records = [line for line in zvtest.read(proxy.access_log).split("\n") if line]
    interface = [line for line in records if f"http://{HOST}:80/stats" in line]
    origin_record = [line for line in records if "/record" in line]
    checks.expect(len(interface) == 1 and " GET " in f" {interface[0]} ",
                  f"the interface request's record has its method and URL: {interface}")
    checks.expect(interface and origin_record and
                  len(interface[0].split()) == len(origin_record[0].split()),
                  f"as many fields as a proxied record: {interface} {origin_record}")


def check_wrong_login(proxy):
    r = page(proxy, "/config", data="username=admin&password=wrong-secret", client="127.0.0.1")
    checks.expect("Web interface login" in r.body and "Wrong user name or password" in r.body,
                  "a wrong password shows the form again with a line")
    checks.expect("Top Menu" not in r.body, "and no menu")
    line = '[IP:127.0.0.1] web interface login failed for user "admin"'
    checks.expect(proxy.wait_log(line), "a security line with the client and the user")
    checks.expect("wrong-secret" not in proxy.native(), "never the password")
    first = page(proxy, "/config", client="127.0.0.1")
    checks.expect("Web interface login" in first.body and "Wrong user" not in first.body,
                  "the first visit is no failed attempt")
    right = page(proxy, "/config", data="username=admin&password=secret", client="127.0.0.1")
    checks.expect("Top Menu" in right.body, "the right password logs in")


with ifacetest.start({"url-filtering": URL_FILTER}, checks=checks,
                     replace=[(OPEN_RULE, OPEN_RULE.replace(
                         "transparent</permissions>",
                         "transparent,bypass,urlcommands</permissions>"))]) as proxy:
    check_dialogs(proxy)
    check_label_with_plus(proxy)
    check_access_record(proxy)
    check_wrong_login(proxy)

origin.shutdown()
checks.finish()
