"""The FTP gateway against vsftpd, whose listings carry numeric owners and
groups, in active mode (the server connects back to the proxy's PORT): a
file with its listed size and date, and the directory page."""

import os
import subprocess

import ftptest
import zvtest

checks = zvtest.Checks()


def vsftpd_conf(directory, root, port, log):
    empty = os.path.join(directory, "empty")
    os.makedirs(empty, exist_ok=True)
    return zvtest.write(os.path.join(directory, "vsftpd.conf"), f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=NO
connect_from_port_20=NO
port_enable=YES
pasv_enable=YES
seccomp_sandbox=NO
secure_chroot_dir={empty}
xferlog_enable=YES
vsftpd_log_file={log}
log_ftp_protocol=YES
""")


with zvtest.TempDir() as directory:
    root = os.path.join(directory, "root")
    ftptest.file_write(os.path.join(root, "pub", "f1000.bin"), b"v" * 1000)
    os.chmod(directory, 0o755)
    for path in (root, os.path.join(root, "pub")):
        os.chmod(path, 0o755)
        os.utime(path, (ftptest.JAN_2, ftptest.JAN_2))
    port = zvtest.free_port()
    log = os.path.join(directory, "vsftpd.log")
    server = subprocess.Popen(["vsftpd", vsftpd_conf(directory, root, port, log)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not zvtest.wait_until(lambda: zvtest.listening(port), 15):
            raise zvtest.StartError("vsftpd did not start")
        with zvtest.Proxy(ftptest.configuration(passive=False), checks=checks) as proxy:
            client = ftptest.Client(proxy.port)
            base = f"ftp://127.0.0.1:{port}"
            status, headers, body = client.get(base + "/pub/f1000.bin")
            checks.expect(status == 200 and body == b"v" * 1000 and
                          headers.get("content-length") == "1000" and
                          headers.get("last-modified") == "Tue, 02 Jan 2024 00:00:00 GMT",
                          f"the file comes with its listed size and date ({status} {headers})")
            status, _, body = client.get(base + "/")
            checks.expect(status == 200 and ftptest.link_names(body) == ["pub/"],
                          f"the numeric listing gives the directory page "
                          f"({ftptest.link_names(body)})")
            checks.expect("PORT" in zvtest.read(log), "the data went over PORT connections")
            client.close()
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
checks.finish()
