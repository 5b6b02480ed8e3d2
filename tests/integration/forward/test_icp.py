"""ICP end to end. The responder answers a configured peer HIT (the URL as
the whole payload, the query's number), MISS or INVALID, ignores datagrams
shorter than an ICP head, and answers a stranger DENIED. The client asks
small UDP peers of the test: a parent's HIT and MISS give PARENT_HIT and
FIRST_PARENT_MISS (squid carries the requests), a sibling's HIT is used and
its MISS goes direct, a HIT from another port than the one asked is not
taken, the query carries the URL as it should, a silent peer is left alone
for the next 30 seconds, and a peer's name is resolved (one that does not
resolve is skipped, not marked down)."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile

import zvtest
from icppeer import DENIED, HIT, INVALID, MISS, QUERY, Peer, packet, query
from parents import SQUID, cache_section, fetch, forward_section, icp_rule

checks = zvtest.Checks()


def ask(port, data, source="127.0.0.1", seconds=2):
    """The reply to one datagram from source, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(seconds)
        s.sendto(data, ("127.0.0.1", port))
        try:
            return s.recv(65536)
        except socket.timeout:
            return None


def reply_of(data):
    opcode, _, length, number = struct.unpack("!BBHI", data[:8])
    return opcode, length, number, data[20:]


def check_responder(nginx):
    icp_port = zvtest.free_port()
    config = zvtest.configuration({
        "cache": cache_section(icp_port, True),
        "forward": forward_section([icp_rule("127.0.0.1", 1, "sibling", 1)])})
    with zvtest.Proxy(config, checks=checks) as proxy:
        checks.expect(proxy.wait_log(f"network: listening on port *:{icp_port}"),
                      "the responder listens on the cache section's ICP port")
        url = f"http://127.0.0.1:{nginx.port}/fresh"
        fetch(proxy, url)
        reply = ask(icp_port, query(url, 77))
        checks.expect(reply is not None and reply_of(reply)[0] == HIT
                      and reply_of(reply)[2] == 77
                      and reply_of(reply)[3] == url.encode() + b"\0"
                      and reply_of(reply)[1] == len(reply),
                      f"a cached URL is a HIT with the URL as its payload: {reply!r}")
        reply = ask(icp_port, query(f"http://127.0.0.1:{nginx.port}/absent", 78))
        checks.expect(reply is not None and reply_of(reply)[0] == MISS,
                      f"an uncached URL is a MISS: {reply!r}")
        for data, what in ((query("not a url", 79), "an invalid URL"),
                           (packet(QUERY, 80, b"\0\0\0\0"), "a query without a URL"),
                           (packet(HIT, 81), "an opcode other than QUERY")):
            reply = ask(icp_port, data)
            number = struct.unpack("!I", data[4:8])[0]
            checks.expect(reply is not None and reply_of(reply)[:3] == (INVALID, 20, number),
                          f"{what} is answered INVALID: {reply!r}")
        for data, source, what in (
                (b"\x01" * 10, "127.0.0.1", "a 10-byte datagram"),
                (packet(QUERY, 82, b"x" * 8, length=19), "127.0.0.1", "a length field of 19"),
                # Answering an answer could keep two responders at it for ever.
                (packet(INVALID, 84), "127.0.0.1", "an INVALID"),
                (packet(DENIED, 85), "127.0.0.2", "a stranger's DENIED")):
            checks.expect(ask(icp_port, data, source, seconds=0.5) is None, f"{what} is ignored")
        reply = ask(icp_port, query(url, 83), source="127.0.0.2")
        checks.expect(reply is not None and reply_of(reply)[0] == DENIED,
                      f"a stranger is DENIED: {reply!r}")
        checks.expect(proxy.wait_log("ICP: query from 127.0.0.2 denied"),
                      "the denial is a security line")


def start_squid(root, http_port):
    """squid as the HTTP parent. Its own ICP side is not used: Debian's squid
    5.7 dies (SIGSEGV in ICPState's destructor) on the first ICP version 3
    query it answers."""
    directory = tempfile.mkdtemp(prefix="zvsquid.", dir=root)
    os.chmod(directory, 0o755)
    shutil.chown(directory, "proxy")
    conf = zvtest.write(os.path.join(directory, "squid.conf"), f"""
http_port 127.0.0.1:{http_port}
pid_filename {directory}/squid.pid
cache_log {directory}/cache.log
access_log stdio:{directory}/access.log
http_access allow localhost
http_access deny all
cache deny all
cache_effective_user proxy
visible_hostname localhost
dns_nameservers 127.0.0.1
shutdown_lifetime 1 seconds
""")
    process = subprocess.Popen([SQUID, "-N", "-f", conf], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    zvtest.wait_until(lambda: zvtest.listening(http_port), 15)
    return process, os.path.join(directory, "access.log")


def check_client(root, nginx):
    http_port = zvtest.free_port()
    squid, squid_log = start_squid(root, http_port)
    answering, silent, sibling = Peer(), Peer(silent=True), Peer()
    forger = Peer(opcode=HIT, forged=True)
    try:
        config = zvtest.configuration({
            "cache": cache_section(0, False),
            "forward": forward_section([
                icp_rule("127.0.0.1", http_port, "parent", answering.port),
                icp_rule("127.0.0.1", 1, "sibling", silent.port)])})
        with zvtest.Proxy(config, checks=checks) as proxy:
            cached = f"http://127.0.0.1:{nginx.port}/fresh"
            status, _ = fetch(proxy, cached)
            access = zvtest.settled_read(proxy.access_log)
            checks.expect(status == 200 and "PARENT_HIT/127.0.0.1" in access,
                          f"a parent's HIT routes through it as PARENT_HIT: {access[-200:]!r}")
            status, _ = fetch(proxy, f"http://127.0.0.1:{nginx.port}/other")
            access = zvtest.settled_read(proxy.access_log)
            checks.expect(status == 200 and "FIRST_PARENT_MISS/127.0.0.1" in access,
                          f"a parent's MISS gives FIRST_PARENT_MISS: {access[-200:]!r}")
            # squid writes its access log a little after it answers.
            checks.expect(zvtest.wait_until(lambda: "/fresh" in zvtest.read(squid_log)
                                            and "/other" in zvtest.read(squid_log), 5),
                          "both requests went through the parent")

            checks.expect(len(silent.got) == 1,
                          f"the silent peer was asked once, not again: {len(silent.got)}")
            if silent.got:
                opcode, version, length, _ = struct.unpack("!BBHI", silent.got[0][:8])
                checks.expect(opcode == QUERY and version == 3 and length == len(silent.got[0])
                              and silent.got[0][20:24] == socket.inet_aton("127.0.0.1")
                              and silent.got[0][24:] == cached.encode() + b"\0",
                              "the query carries version 3, the client's address, the URL and "
                              f"its length: {silent.got[0][:8]!r} {silent.got[0][20:]!r}")
            checks.expect(proxy.wait_log("error: no ICP response received from 127.0.0.1"),
                          "the silent peer is logged")

        # Beside the sibling a parent whose HIT comes from another port: taken,
        # it would carry /third.
        config = zvtest.configuration({
            "cache": cache_section(0, False),
            "forward": forward_section([
                icp_rule("127.0.0.1", http_port, "sibling", sibling.port),
                icp_rule("127.0.0.1", http_port, "parent", forger.port)])})
        with zvtest.Proxy(config, checks=checks) as proxy:
            fetch(proxy, f"http://127.0.0.1:{nginx.port}/third")
            fetch(proxy, f"http://127.0.0.1:{nginx.port}/fresh")
            access = zvtest.settled_read(proxy.access_log)
            checks.expect("SIBLING_HIT/127.0.0.1" in access and
                          f"/third anonymous@127.0.0.1 DIRECT/127.0.0.1" in access,
                          f"a sibling's HIT is used, its MISS goes direct: {access[-300:]!r}")
            log = proxy.native()
            checks.expect(len(forger.got) == 1 and
                          "error: received unknown ICP response number" in log and
                          "error: no ICP response received from 127.0.0.1" in log,
                          "a reply from another port than the one asked is not taken")
    finally:
        for peer in (answering, silent, sibling, forger):
            peer.close()
        squid.terminate()
        try:
            squid.wait(10)
        except subprocess.TimeoutExpired:
            squid.kill()


def check_names(root):
    """Peers given by name, resolved in a namespace of their own: one whose
    name resolves is asked at its address; one whose name does not is logged
    and skipped at every request, never marked down. The same daemon finds
    its own ICP port taken: it says so and goes on."""
    with zvtest.DnsNamespace(root, ["--address=/peer.test/127.0.0.1"], prefix="i43") as ns:
        named, unnamed = Peer(opcode=MISS), Peer()
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("0.0.0.0", 0))
        try:
            config = zvtest.configuration({
                "cache": cache_section(taken.getsockname()[1], False),
                "forward": forward_section([icp_rule("peer.test", 1, "parent", named.port),
                                            icp_rule("nosuch.test", 1, "parent", unnamed.port)])})
            with zvtest.Proxy(config, checks=checks, wrapper=ns.command([])) as proxy:
                unresolved = "error: cannot resolve ICP peer nosuch.test"
                counts = []
                # On the scheme's own port (nothing listens there in the
                # namespace), which the query leaves out of the URL.
                for n in range(2):
                    fetch(proxy, f"http://127.0.0.1/named{n}")
                    counts.append(proxy.native().count(unresolved))
                log = proxy.native()
                sent = named.got[0] if named.got else b""
                checks.expect(sent[24:] == b"http://127.0.0.1/named0\0"
                              and struct.unpack("!H", sent[2:4])[0] == len(sent) == 48,
                              f"a peer whose name resolves is asked, without the port 80: "
                              f"{sent[20:]!r}")
                checks.expect(0 < counts[0] < counts[1] and not unnamed.got
                              and "no ICP response received from nosuch.test" not in log,
                              f"a peer whose name does not resolve is skipped at every request, "
                              f"not marked down: {counts}")
                checks.expect("ICP: failed to start ICP thread" in log
                              and proxy.process.poll() is None,
                              "a responder port that is taken is logged, and the daemon goes on")
        finally:
            named.close()
            unnamed.close()
            taken.close()


def main():
    with zvtest.TempDir() as root:
        os.chmod(root, 0o755)
        expires = "        location / { expires 1h; }\n"
        with zvtest.Nginx(root, {"fresh": "fresh\n", "absent": "a\n", "other": "o\n",
                                 "third": "t\n"}, server=expires) as nginx:
            check_responder(nginx)
            check_client(root, nginx)
        check_names(root)
    checks.finish()


main()
