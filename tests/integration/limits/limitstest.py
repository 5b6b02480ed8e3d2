"""Helpers of the limits tests: the limits section with its rules, access
rules that give each client address its profiles, and curl through the
proxy from a chosen address."""

import time

import zvtest
from zvtest import access_rule, access_section

def limit_rule(**fields):
    """One rule element's inner text, enabled; the fields left out keep their
    template values (no quota, no rate, time ranges inactive)."""
    values = {"enabled": "true", **fields}
    return "".join(f"<{name}>{value}</{name}>" for name, value in values.items())


def limits_section(*rules):
    return "\n".join(["<limits>", "<enabled>true</enabled>",
                      *(f"<rule>{r}</rule>" for r in rules), "</limits>"])


def clients(profiles_by_address, bypass_by_address=None):
    """Allow-first access rules: each address gets its profiles (and bypass
    word); any other local client is served with none."""
    bypass_by_address = bypass_by_address or {}
    rules = [access_rule(ip=address, permissions="proxy", add_profiles=profiles,
                         bypass=bypass_by_address.get(address, ""))
             for address, profiles in profiles_by_address.items()]
    rules.append(access_rule(ip="127.0.0.0-127.255.255.255", permissions="proxy"))
    return access_section(True, allow=rules)


def curl(proxy, urls, *options, interface="127.0.0.1"):
    """One curl run through the proxy from interface over one connection:
    per URL (status, seconds, new connections), and the bodies."""
    command = ["curl", "-s", "--max-time", "15", "--interface", interface,
               "-x", f"http://127.0.0.1:{proxy.port}", *options]
    if isinstance(urls, str):
        urls = [urls]
    for url in urls:
        command += ["-w", r"\n@@ %{http_code} %{time_total} %{num_connects}\n", url]
    result = zvtest.run(command, timeout=40)
    answers, bodies, body = [], [], []
    for line in result.stdout.split("\n"):
        if line.startswith("@@ "):
            code, seconds, connects = line.split()[1:]
            answers.append((int(code), float(seconds), int(connects)))
            bodies.append("\n".join(body))
            body = []
        else:
            body.append(line)
    return answers, bodies


def timed(function):
    start = time.monotonic()
    result = function()
    return time.monotonic() - start, result
