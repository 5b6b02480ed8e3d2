"""The FTP peer of the gateway tests: pyftpdlib with anonymous read-only
access to a root directory and the user fuser/fpass with every right,
passive data connections on the given ports and every command logged (PASS
masked) to a file. Run with /usr/bin/python3, which has pyftpdlib:

    ftpserver.py ROOT PORT PASSIVE_PORTS(comma-separated) LOG
"""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, port, passive, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
logging.basicConfig(filename=log, level=logging.DEBUG, format="%(message)s")

authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user("fuser", "fpass", root, perm="elradfmw")


class Handler(FTPHandler):
    pass


Handler.authorizer = authorizer
Handler.passive_ports = [int(p) for p in passive.split(",")]
# A refused login answers at once: the tests wait for it.
Handler.auth_failed_timeout = 0.1
server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
