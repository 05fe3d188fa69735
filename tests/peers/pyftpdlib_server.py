#!/usr/bin/python3
"""One pyftpdlib FTP server for the live tests, run in the foreground by tests/peers/peers.

    pyftpdlib_server.py --port N --passive-ports A-B --user NAME --log FILE [--tls CERT KEY]

Signs in the system user NAME with its own password (read from /etc/shadow, so it runs as root)
and works on the real file system as that user: paths are the real absolute paths, as on vsftpd
and sshd, and new files belong to the user. With --tls it is explicit FTPS that requires TLS on
the control and data connections before sign-in, like the vsftpd FTPS servers. Everything else
stays at pyftpdlib's defaults (MLSD and MLST on, links reported as their targets): that is the
behaviour the tests want to meet.

The log at DEBUG level holds every command (the password masked) and every reply.
"""

import argparse
import logging
import os
import sys
import warnings

# Python 3.11 warns that crypt and spwd go away in 3.13; pyftpdlib's UnixAuthorizer needs them.
warnings.filterwarnings("ignore", category=DeprecationWarning)

from pyftpdlib.authorizers import UnixAuthorizer  # noqa: E402
from pyftpdlib.filesystems import UnixFilesystem  # noqa: E402
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


def port_range(text):
    low, _, high = text.partition("-")
    return range(int(low), int(high) + 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--passive-ports", type=port_range, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    # New files 0644 and folders 0755, as on the other servers (the starter's umask is 077).
    os.umask(0o022)

    handler_log = logging.FileHandler(args.log)
    handler_log.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logger = logging.getLogger("pyftpdlib")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler_log)

    if args.tls:
        class Handler(TLS_FTPHandler):
            pass

        Handler.certfile, Handler.keyfile = args.tls
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    else:
        class Handler(FTPHandler):
            pass

    # Only the test user of this run may sign in, whatever other accounts the machine has.
    Handler.authorizer = UnixAuthorizer(allowed_users=[args.user], require_valid_shell=True)
    Handler.abstracted_fs = UnixFilesystem
    Handler.passive_ports = args.passive_ports
    Handler.banner = "pyftpdlib ready."

    server = FTPServer(("127.0.0.1", args.port), Handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
