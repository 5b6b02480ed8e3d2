"""Add-on modules end to end: a module directory with a good module, one
whose entry point fails after registering, one without its section file,
one without an entry point, a group-writable one and files that are no
modules. The good module's section is loaded from the configuration and
shown on the configuration page, and its REQCHECK processor runs after the
built-in ones (a URL-filter refusal comes first)."""

import http.client
import os
import shutil

import zvtest

checks = zvtest.Checks()

BUILT = os.path.join(os.path.dirname(os.path.abspath(zvtest.arguments().daemon)), "test_modules")
SOURCE = os.path.join(zvtest.arguments().source, "tests", "modules")
EMPTY_SECTIONS = '<?xml version="1.0"?>\n<section>\n</section>\n'


def module_directory(root):
    directory = os.path.join(root, "modules")
    os.mkdir(directory, 0o755)

    def put(built, name, xml=None):
        shutil.copy(os.path.join(BUILT, built), os.path.join(directory, name))
        if xml is not None:
            zvtest.write(os.path.join(directory, os.path.splitext(name)[0].removeprefix("lib")
                                      + ".xml"), xml)

    put("libaudit.so", "libaudit.so", zvtest.read(os.path.join(SOURCE, "audit.xml")))
    put("libfalse.so", "false.so", EMPTY_SECTIONS)
    put("libnox.so", "nox.so")
    put("libnoentry.so", "noentry.so", EMPTY_SECTIONS)
    put("libaudit.so", "gw.so", EMPTY_SECTIONS)
    os.chmod(os.path.join(directory, "gw.so"), 0o775)
    for decoy in ("libx.so.1", "x.so.bak"):
        put("libaudit.so", decoy)
    os.mkdir(os.path.join(directory, "y.so"))
    return directory


def fetch(proxy, url):
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    try:
        # The interface answers only pages asked for from its own pages.
        connection.request("GET", url, headers={"Referer": "http://zelvantor.config/"})
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


def configuration():
    access = zvtest.access_section(True, allow=[
        zvtest.access_rule(ip="127.0.0.1", permissions="interface,proxy")])
    url = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
           "<template_name></template_name><deny><enabled>true</enabled>"
           "<path>^/refused</path></deny></url-filtering>")
    text = zvtest.configuration({"access": access, "url-filtering": url})
    audit = "  <audit>\n    <enabled>true</enabled>\n    <words>alpha,beta</words>\n  </audit>\n"
    return text.replace("</zelvantor>", audit + "</zelvantor>")


def main():
    with zvtest.TempDir() as root:
        modules = module_directory(root)
        with zvtest.Nginx(root, {"page": "served\n"}) as nginx, \
                zvtest.Proxy(configuration(), options=["-m", modules], checks=checks) as proxy:
            native = proxy.native()
            checks.expect(f"loaded {modules}/libaudit.so" in native, "the good module is loaded")
            checks.expect("audit: ready, kept, found 0, row 1" in native,
                          "the module used the operations offered to it")
            checks.expect("audit: words alpha,beta, zeroed to 0" in native,
                          "the module's section took its configured values")
            checks.expect(f"error: failed to load {modules}/false.so" in native,
                          "an entry point that fails is logged")
            checks.expect(f"when parsing {modules}/nox.xml" in native and "module: Error:" in native,
                          "a module without its section file is refused")
            checks.expect(f" loading {modules}/noentry.so \n" in native,
                          "a module without an entry point is logged with a trailing blank")
            checks.expect(f"security: module: {modules}/gw.so skipped" in native
                          or f"{modules}/gw.so skipped" in native,
                          "a group-writable module is skipped with a security line")
            for decoy in ("libx.so.1", "x.so.bak", "y.so"):
                checks.expect(f"{modules}/{decoy}" not in native,
                              f"{decoy} is not taken for a module")

            base = f"http://127.0.0.1:{nginx.port}"
            status, body = fetch(proxy, base + "/page")
            checks.expect(status == 200 and body == "served\n",
                          f"the proxy serves after a failed entry point, got {status} {body!r}")
            checks.expect(proxy.wait_log(f"audit: checked {base}/page"),
                          "the module's processor saw the request")
            status, _ = fetch(proxy, base + "/refused")
            checks.expect(status == 200 and "refused" not in
                          "".join(l for l in proxy.native().splitlines() if "audit: checked" in l),
                          "a refusal of a built-in REQCHECK comes before the module's processor")

            status, page = fetch(proxy, "http://zelvantor.config/config?section=audit")
            checks.expect(status == 200 and "audit section" in page and "alpha,beta" in page,
                          f"the module's section is on the configuration page, got {status}")

        with zvtest.Proxy(zvtest.configuration(), options=["-m", root + "/none"],
                          checks=checks) as proxy:
            checks.expect(f"error: cannot read module directory {root}/none/" in proxy.native(),
                          "a missing module directory is logged and the start goes on")
    checks.finish()


main()
