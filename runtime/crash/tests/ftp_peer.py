#!/usr/bin/env python3
"""An FTP server that is not ours (python3-pyftpdlib), for the tests of the
diagnostics upload.

    ftp_peer.py DIR USER PASSWORD MODE CA_FILE LOG_FILE

Serves DIR (writable) for one user on a free loopback port and prints the
port on its first line. MODE "tls": explicit FTPS is required on the control
and the data connections (pyftpdlib's TLS handler over python3-openssl); its
certificate, for 127.0.0.1 and localhost, is signed by a CA made here, whose
certificate is written to CA_FILE. MODE "tls-full": the same, on a disk that
is full: a STOR makes its file, then the first write fails (the transfer is
aborted with 426 and the empty file stays). MODE "plain": no TLS at all
(AUTH TLS is refused). Every command the server receives is logged to
LOG_FILE, one name a line (never its argument).
"""
import errno
import datetime
import os
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.log import logger
from pyftpdlib.servers import FTPServer


def make_certificates(ca_file, folder):
    """A CA (written to ca_file) and a server certificate it signed, with its
    key, in one PEM file in folder; returns that file's path."""
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    # A name of its own (two servers' CAs in one store must not be taken
    # for one another: their certificates carry no key identifiers).
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vorn FTP Test CA %d" % os.getpid())])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    path = os.path.join(folder, "server.pem")
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return path


class EarlyTlsDtpHandler(TLS_DTPHandler):
    """A data connection that takes the client's TLS handshake before the
    transfer command: curl begins it as soon as it has connected, which the
    library's handler takes for a dropped connection and closes."""

    def readable(self):
        if self._ssl_accepting:
            return True
        return super().readable()

    def handle_error(self):
        """A transfer that fails here (a write the disk refused) is answered
        as the library answers it without TLS (426, the transfer aborted),
        not left unanswered."""
        if isinstance(sys.exc_info()[1], OSError):
            self._resp = ("426 %s; transfer aborted." % os.strerror(errno.ENOSPC), logger.warning)
        super().handle_error()


class FullFile:
    """A file open for writing on a full disk: every write fails."""

    def __init__(self, f):
        self._f = f

    def write(self, data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def __getattr__(self, name):
        return getattr(self._f, name)


class FullDisk(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        return FullFile(f) if "w" in mode or "a" in mode else f


def logging_handler(base, log_file):
    class Logging(base):
        def pre_process_command(self, line, cmd, arg):
            with open(log_file, "a") as f:
                f.write(cmd + "\n")
            return super().pre_process_command(line, cmd, arg)
    return Logging


def main(folder, user, password, mode, ca_file, log_file):
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmw")
    if mode in ("tls", "tls-full"):
        handler = logging_handler(TLS_FTPHandler, log_file)
        if mode == "tls-full":
            handler.abstracted_fs = FullDisk
        handler.certfile = make_certificates(ca_file, tempfile.mkdtemp())
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.dtp_handler = EarlyTlsDtpHandler
    else:
        handler = logging_handler(FTPHandler, log_file)
    handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(*sys.argv[1:7])
