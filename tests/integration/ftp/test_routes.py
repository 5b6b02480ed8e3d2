"""FTP through a SOCKS 5 route (microsocks, connecting out from its own
address): the control connection and the passive data connection both take
the route. pyftpdlib refuses data connections from any address but the
control connection's, so a file that arrives whole came the same way."""

import os
import re
import subprocess
import sys

import ftptest
import zvtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "forward"))
from parents import rule  # noqa: E402

checks = zvtest.Checks()
SOCKS_HOST = "127.0.0.2"

with zvtest.TempDir() as directory:
    with ftptest.FtpServer(directory) as ftp:
        ftptest.file_write(os.path.join(ftp.root, "pub", "f1000.bin"), b"s" * 1000)
        socks_port = zvtest.free_port()
        socks = zvtest.Foreground(["microsocks", "-i", SOCKS_HOST, "-p", str(socks_port),
                                   "-b", SOCKS_HOST], stderr=subprocess.DEVNULL)
        with socks:
            checks.expect(zvtest.wait_until(lambda: zvtest.listening(socks_port, SOCKS_HOST), 10),
                          "microsocks listens")
            forward = f"""<forward>
    <enabled>true</enabled><carp>false</carp><carp_modulo>0</carp_modulo>
    {rule(SOCKS_HOST, socks_port, peer_type="socks5")}
  </forward>"""
            configuration = zvtest.configuration({"access": ftptest.ACCESS, "forward": forward,
                                                  "ftp": ftptest.ftp_section()})
            with zvtest.Proxy(configuration, checks=checks) as proxy:
                client = ftptest.Client(proxy.port)
                base = f"ftp://127.0.0.1:{ftp.port}"
                status, headers, body = client.get(base + "/pub/f1000.bin")
                checks.expect(status == 200 and body == b"s" * 1000 and
                              headers.get("content-length") == "1000",
                              f"a file comes whole through the SOCKS route ({status})")
                status, _, body = client.get(base + "/pub/")
                checks.expect(status == 200 and ftptest.link_names(body) == ["f1000.bin"],
                              "so does a directory page")
                log = zvtest.read(ftp.log)
                sessions = re.findall(r"^([\d.]+):\d+-\[[^]]*\] <- USER", log, re.M)
                checks.expect(sessions and set(sessions) == {SOCKS_HOST},
                              f"the control connection came from the SOCKS server ({set(sessions)})")
                checks.expect("foreign address" not in log,
                              "so did the data connections: none was refused")
                client.close()
checks.finish()
