"""FTP over explicit TLS: AUTH TLS, PBSZ and PROT; protected data connections that must resume
the control connection's TLS session; curl, lftp and ftplib as clients; tls = required refusing
clear-text logins; plain servers showing nothing of TLS."""
import ftplib
import os
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest

from ftp_client import USER, PASSWORD, RawFTP, make_tree, same_tree, start_ftp_server

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
CLIENT_TIMEOUT = 120


def start_ftps(workdir, **ftp):
    return start_ftp_server(workdir, ftp={"tls": "optional", **ftp})


def cert_of(server):
    return server.dir / "keys/tls_cert.pem"


def client_context(server):
    context = ssl.create_default_context(cafile=str(cert_of(server)))
    context.check_hostname = False  # ftplib connects by address; the address is in the certificate anyway
    return context


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session, as
    curl, lftp and FileZilla do."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def login(cls, server, port=None):
    ftp = cls(context=client_context(server), timeout=20)
    ftp.connect("127.0.0.1", port or server.ports["ftp"])
    ftp.auth()
    ftp.login(USER, PASSWORD)
    ftp.prot_p()
    return ftp


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    server = start_ftps(tmp_path_factory.mktemp("ftps"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def srv_reuse_optional(tmp_path_factory):
    server = start_ftps(tmp_path_factory.mktemp("ftps-optional"), tls_session_reuse="optional")
    yield server
    server.stop()


def raw(server):
    ftp = RawFTP(server.ports["ftp"])
    ftp.welcome()
    return ftp


def test_feat_and_auth_only_when_tls_is_offered(srv, tmp_path):
    offered = raw(srv)
    assert all(f" {word}\r\n" in offered.cmd("FEAT") for word in ("AUTH TLS", "PBSZ", "PROT"))
    assert all(f"\r\n {word}        - " in offered.cmd("HELP") for word in ("AUTH", "PBSZ", "PROT"))
    plain_server = start_ftp_server(tmp_path / "plain")
    try:
        plain = RawFTP(plain_server.sections["server"]["ftp_port"])
        plain.welcome()
        assert "AUTH" not in plain.cmd("FEAT") and "PBSZ" not in plain.cmd("FEAT")
        assert "AUTH" not in plain.cmd("HELP") and "PBSZ" not in plain.cmd("HELP")
        assert plain.cmd("AUTH TLS") == "502 Command not implemented"
        assert plain.cmd("PBSZ 0") == "502 Command not implemented"
        assert not (plain_server.dir / "keys/tls_cert.pem").exists()
    finally:
        plain_server.stop()


@pytest.mark.parametrize("commands, last_reply", [
    (["PBSZ 0"], "503 PBSZ needs AUTH TLS first"),
    (["PROT P"], "503 PBSZ needs AUTH TLS first"),
    (["AUTH KERBEROS_V4"], "504 AUTH type not supported"),
])
def test_tls_commands_out_of_order(srv, commands, last_reply):
    ftp = raw(srv)
    for command in commands:
        reply = ftp.cmd(command)
    assert reply == last_reply


def secure_raw(server, *, before_handshake=b"AUTH TLS\r\n"):
    """A raw control connection turned into TLS; returns (tls socket, reader)."""
    sock = socket.create_connection(("127.0.0.1", server.ports["ftp"]), timeout=10)
    reader = sock.makefile("rb")
    assert reader.readline().startswith(b"220")
    sock.sendall(before_handshake)
    assert reader.readline() == b"234 AUTH TLS successful\r\n"
    tls = client_context(server).wrap_socket(sock, server_hostname="127.0.0.1")
    return tls, tls.makefile("rb")


def test_pbsz_and_prot_over_tls(srv):
    tls, reader = secure_raw(srv)
    try:
        tls.sendall(b"PBSZ 0\r\nPROT X\r\nPROT P\r\nAUTH TLS\r\nNOOP\r\n")
        replies = [reader.readline() for _ in range(5)]
        assert replies == [b"200 PBSZ=0\r\n", b"501 Syntax error in parameters\r\n", b"200 PROT now Private\r\n",
                           b"503 TLS already active\r\n", b"200 NOOP ok\r\n"]
    finally:
        tls.close()


def test_injected_command_behind_auth_is_dropped(srv):
    sock = socket.create_connection(("127.0.0.1", srv.ports["ftp"]), timeout=10)
    reader = sock.makefile("rb")
    assert reader.readline().startswith(b"220")
    sock.sendall(b"AUTH TLS\r\nUSER admin\r\n")  # both in one segment
    assert reader.readline() == b"234 AUTH TLS successful\r\n"
    tls = client_context(srv).wrap_socket(sock, server_hostname="127.0.0.1")
    try:
        tls.sendall(b"NOOP\r\n")
        assert tls.makefile("rb").readline() == b"200 NOOP ok\r\n"
    finally:
        tls.close()


def test_ftplib_resuming_session_lists_uploads_downloads(srv):
    payload = os.urandom(2 * 1024 * 1024 + 5)
    ftp = login(ResumingFTP_TLS, srv)
    try:
        from io import BytesIO
        assert ftp.storbinary("STOR tls.bin", BytesIO(payload)).startswith("226")
        assert (srv.root / "tls.bin").read_bytes() == payload
        got = bytearray()
        assert ftp.retrbinary("RETR tls.bin", got.extend).startswith("226")
        assert bytes(got) == payload
        tail = bytearray()
        ftp.retrbinary("RETR tls.bin", tail.extend, rest=len(payload) - 100)
        assert bytes(tail) == payload[-100:]
        assert "tls.bin" in ftp.nlst()
        assert ftp.prot_c().startswith("200")
        assert "tls.bin" in ftp.nlst()  # clear data connection after PROT C
    finally:
        ftp.close()


def test_upload_closed_without_reading_arrives_whole(srv):
    # lftp sends an upload and closes the data connection without reading from it. Anything
    # the server sent meanwhile (a session ticket) lies unread at the client's close, which
    # then resets the connection and drops the end of the upload still in flight.
    payload = os.urandom(2 * 1024 * 1024 + 3)
    ftp = login(ResumingFTP_TLS, srv)
    try:
        conn = ftp.transfercmd("STOR unread.bin")
        time.sleep(0.5)  # whatever the server sends after the handshake has arrived by now
        conn.sendall(payload)
        conn.close()  # no close_notify, no read: as lftp does
        assert ftp.voidresp().startswith("226")
        assert (srv.root / "unread.bin").read_bytes() == payload
    finally:
        ftp.close()


def test_upload_reset_by_the_client_is_not_complete(srv):
    # A reset that comes while the server is still reading what arrived before it must not
    # read as the end of the upload: the socket reports the reset once, then a plain end.
    payload = os.urandom(8 * 1024 * 1024)
    ftp = login(ResumingFTP_TLS, srv)
    try:
        conn = ftp.transfercmd("STOR reset.bin")
        conn.sendall(payload)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()  # a reset, with the upload still in flight
        with pytest.raises(ftplib.error_temp, match="^426 "):
            ftp.voidresp()
        stored = (srv.root / "reset.bin").read_bytes()
        assert payload.startswith(stored)  # what arrived is published, a true prefix
        assert ftp.voidcmd("NOOP").startswith("200")
    finally:
        ftp.close()


def test_data_connection_without_session_reuse_is_refused(srv):
    ftp = login(ftplib.FTP_TLS, srv)
    try:
        with pytest.raises(ftplib.error_temp, match="^425 .*TLS session of the control connection not reused"):
            ftp.nlst()
        # The session goes on.
        assert ftp.voidcmd("NOOP").startswith("200")
    finally:
        ftp.close()
    assert "TLS session of the control connection not reused" in srv.log_file()


class ForeignSessionFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the TLS session of another control connection
    (of the same user and address): what a client that sniffed a PASV port might try."""

    foreign_session = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        return self.context.wrap_socket(conn, server_hostname=self.host, session=self.foreign_session), size


def test_data_connection_resuming_another_control_connections_session_is_refused(srv):
    context = client_context(srv)  # one client context, so either session could be offered

    def connect(cls):
        ftp = cls(context=context, timeout=20)
        ftp.connect("127.0.0.1", srv.ports["ftp"])
        ftp.auth()
        ftp.login(USER, PASSWORD)
        ftp.prot_p()
        return ftp

    owner, other = connect(ResumingFTP_TLS), connect(ForeignSessionFTP_TLS)
    try:
        assert owner.nlst() is not None  # the owner's session resumes on its own data connection
        assert owner.sock.session is not None
        other.foreign_session = owner.sock.session
        with pytest.raises(ftplib.error_temp, match="^425 .*TLS session of the control connection not reused"):
            other.nlst()
        assert other.voidcmd("NOOP").startswith("200")
        assert owner.nlst() is not None
    finally:
        owner.close()
        other.close()


def test_plain_ftp_tls_works_when_reuse_is_optional(srv_reuse_optional):
    from io import BytesIO
    ftp = login(ftplib.FTP_TLS, srv_reuse_optional)
    try:
        ftp.storbinary("STOR opt.bin", BytesIO(b"x" * 100000))
        got = bytearray()
        ftp.retrbinary("RETR opt.bin", got.extend)
        assert bytes(got) == b"x" * 100000
    finally:
        ftp.close()


def test_required_refuses_clear_text_login_and_clear_data(tmp_path):
    server = start_ftps(tmp_path / "req", tls="required")
    try:
        plain = raw(server)
        assert plain.cmd(f"USER {USER}") == "530 TLS is required: send AUTH TLS first"
        assert plain.cmd(f"PASS {PASSWORD}") == "530 TLS is required: send AUTH TLS first"
        ftp = ResumingFTP_TLS(context=client_context(server), timeout=20)
        ftp.connect("127.0.0.1", server.ports["ftp"])
        ftp.login(USER, PASSWORD)  # ftplib sends AUTH TLS first by itself
        ftp.voidcmd("PBSZ 0")
        with pytest.raises(ftplib.error_perm, match="^536 "):
            ftp.voidcmd("PROT C")
        # A refused transfer uses up its passive setup: the client's data connection is
        # dropped and the port closed, so nothing is left for a later transfer to pick up.
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        data = socket.create_connection((host, port), timeout=10)
        with pytest.raises(ftplib.error_perm, match="^521 "):
            ftp.sendcmd("NLST")
        try:
            assert data.recv(1) == b""
        except ConnectionResetError:
            pass
        finally:
            data.close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((host, port), timeout=10).close()
        ftp.prot_p()
        assert ftp.nlst() == []
        ftp.close()
    finally:
        server.stop()


# Passive only: this curl sends an active-mode upload's data without TLS (the server refuses
# it); lftp covers active mode below.
@pytest.mark.skipif(not CURL, reason="curl is not installed")
def test_curl_ssl_reqd_list_download_upload_resume(srv, tmp_path):
    base = f"ftp://127.0.0.1:{srv.ports['ftp']}/curl-pasv"
    cmd = [CURL, "-sS", "--max-time", "60", "--ssl-reqd", "--cacert", str(cert_of(srv)), "-u", f"{USER}:{PASSWORD}"]

    def curl(*args):
        return subprocess.run(cmd + list(args), capture_output=True, timeout=CLIENT_TIMEOUT, check=True).stdout

    payload = os.urandom(3 * 1024 * 1024 + 7)
    upload = tmp_path / "up.bin"
    upload.write_bytes(payload)
    curl("-T", str(upload), "--ftp-create-dirs", f"{base}/up.bin")
    remote = srv.root / base.rsplit("/", 1)[1] / "up.bin"
    assert remote.read_bytes() == payload
    assert curl(f"{base}/").decode().rstrip("\r\n").endswith(" up.bin")
    assert curl(f"{base}/up.bin") == payload
    part = tmp_path / "part.bin"
    part.write_bytes(payload[:1000000])
    curl("-C", "-", "-o", str(part), f"{base}/up.bin")
    assert part.read_bytes() == payload
    (remote.parent / "resume.bin").write_bytes(payload[:12345])
    curl("-C", "-", "-T", str(upload), f"{base}/resume.bin")
    assert (remote.parent / "resume.bin").read_bytes() == payload


@pytest.mark.skipif(not LFTP, reason="lftp is not installed")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_lftp_forced_tls_mirror_both_ways(srv, tmp_path, passive):
    source = tmp_path / "source"
    make_tree(source)
    back = tmp_path / "back"
    remote = f"/lftp-tls-{'pasv' if passive else 'port'}"
    script = (f"set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true; "
              f"set ftp:passive-mode {'on' if passive else 'off'}; "
              f"set ssl:ca-file {cert_of(srv)}; set ssl:check-hostname false; set ftp:list-empty-ok yes; "
              f"set net:max-retries 1; set net:timeout 20; "
              f"mirror -R {source} {remote}; mirror {remote} {back}; bye")
    done = subprocess.run([LFTP, "-u", f"{USER},{PASSWORD}", "-p", str(srv.ports["ftp"]), "-e", script, "127.0.0.1"],
                          capture_output=True, timeout=CLIENT_TIMEOUT, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert same_tree(source, srv.root / remote.lstrip("/"))
    assert same_tree(source, back)
