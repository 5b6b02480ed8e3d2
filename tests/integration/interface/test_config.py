"""The configuration, load and save pages through curl: the section
selector, an unknown section, a load that fails and one that works, a save
that works and one that cannot, and actions from a foreign page (Referer
or Origin) that change nothing."""

import os
import re

import ifacetest
import zvtest
from ifacetest import HOST, curl

checks = zvtest.Checks()
REF = f"http://{HOST}/"


def page(proxy, path, data=None, referer=REF, origin=None):
    extra = ("-H", f"Origin: {origin}") if origin is not None else ()
    return curl(proxy, f"http://{HOST}{path}", client="127.0.0.3", referer=referer, data=data,
                extra=extra)


def item_id(proxy, comment):
    """The id in the Delete link of the url-filtering item with comment."""
    r = page(proxy, "/config", data="section=url-filtering")
    for table in r.body.split("</table>"):
        found = re.search(r"action=delete&amp;id=(\d+)", table)
        if found and f">{comment}<" in table:
            return found.group(1)
    return None


with ifacetest.start(checks=checks) as proxy:
    r = page(proxy, "/config")
    options = re.findall(r'<option value="([^"]*)"( selected)?>', r.body)
    names = [name for name, _ in options]
    checks.expect("Select a Section to Configure" in r.body and "Search entries" in r.body,
                  "the selector and the search form")
    checks.expect(names[:1] == [""] and "access" in names and names[1:] == sorted(names[1:])
                  and not any(selected for _, selected in options),
                  f"every section in byte order, none selected: {names}")
    r = page(proxy, "/config", data="section=nosuch")
    checks.expect("nosuch section" not in r.body, "an unknown section shows nothing")
    r = page(proxy, "/config")
    checks.expect(len(re.findall(r"<option value=", r.body)) == len(options),
                  "an unknown section adds none")
    r = page(proxy, "/config", data="section=access")
    checks.expect("access section" in r.body and 'value="global"' in r.body
                  and 'name="section"' in r.body, "a section's page with its global form")

    # A refused value from a dialog shows the dialog's errors, not the page.
    r = page(proxy, "/config", data="section=url-filtering&subsection=deny&action=add"
             "&F0=true&F1=c&F5=not.an.address")
    checks.expect("Addresses must be an IP range list (see manual)" in r.body
                  and "url-filtering section" not in r.body, "the dialog's errors")
    r = page(proxy, "/xml")
    checks.expect("not.an.address" not in r.body, "the refused item is not added")

    missing = proxy.path("missing.xml")
    r = page(proxy, "/load", data=f"filename={missing}&overwrite=yes")
    checks.expect("Load failed" in r.body, "loading a missing file fails")
    r = page(proxy, "/load", data=f"filename={proxy.config_path}&overwrite=yes")
    checks.expect("File loaded" in r.body, "loading the configuration file")
    r = page(proxy, "/load")
    checks.expect("Load settings" in r.body and f'value="{proxy.config_path}"' in r.body,
                  "the load form offers the configuration file")

    saved = proxy.path("saved.xml")
    r = page(proxy, "/save", data=f"filename={saved}")
    checks.expect("File saved" in r.body and "<zelvantor>" in zvtest.read(saved),
                  "saving to a new file")
    r = page(proxy, "/save", data=f"filename={proxy.path('no/dir/s.xml')}")
    checks.expect("Saved failed" in r.body, "saving where no directory is fails")
    checks.expect(not os.path.exists(proxy.path("no")), "nothing made for a failed save")

    # An action from a foreign page changes nothing and is logged; only the
    # interface's own Referer and Origin let it through.
    r = page(proxy, "/config", data="section=url-filtering&subsection=deny&action=add"
             "&F0=true&F1=forgery-target")
    target = item_id(proxy, "forgery-target")
    checks.expect(target is not None, "the target item was added")
    link = f"/config?section=url-filtering&subsection=deny&action=delete&id={target}"
    cases = [
        ("http://evil.example/", None, "invalid referer (http://evil.example/)"),
        (REF, "http://evil.example", "invalid origin (http://evil.example)"),
        (REF, "null", "invalid origin (null)"),
        (REF, f"http://{HOST}.evil", f"invalid origin (http://{HOST}.evil)"),
    ]
    for referer, origin, logged in cases:
        page(proxy, link, referer=referer, origin=origin)
        checks.expect(proxy.wait_log(f"web interface request from {logged}", 5),
                      f"the refusal is logged: {logged}")
        checks.expect(item_id(proxy, "forgery-target") == target,
                      f"delete with referer {referer} origin {origin} refused")
    forged = proxy.path("forged.xml")
    page(proxy, "/save", data=f"filename={forged}", origin="http://evil.example")
    checks.expect(not os.path.exists(forged), "a save posted from a foreign origin writes nothing")
    page(proxy, link, origin=f"http://{HOST}")
    checks.expect(item_id(proxy, "forgery-target") is None, "the interface's own origin deletes")

checks.finish()
