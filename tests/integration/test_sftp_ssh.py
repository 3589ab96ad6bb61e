"""The SSH side of the SFTP server against real clients: host key, login, channels and
requests that are refused, and the listener's lifecycle."""
import hashlib
import os
import re
import signal
import socket
import stat

import paramiko
import pytest

from conftest import eventually
from sftp_client import (CONNECT_TIMEOUT, openssh_sftp, sftp, transport,
                         wait_sftp_ready)


def wait_for_log(server, pattern, timeout=15.0):
    out = eventually(lambda: re.search(pattern, server.output()) and server.output(), timeout)
    if not out:
        raise AssertionError(f"no {pattern!r} in:\n{server.output()}")
    return out


def fingerprint(port):
    t = transport(port, auth=False)
    try:
        key = t.get_remote_server_key()
        return key.get_name(), hashlib.sha256(key.asbytes()).hexdigest()
    finally:
        t.close()


@pytest.fixture(scope="module")
def server(shared_server):
    wait_sftp_ready(shared_server)
    return shared_server


def test_host_key_created_once_and_reused_after_restart(make_server):
    srv = make_server(edit=lambda c: c["sftp"].update(host_key_file="./keys/sub/host_key")).start()
    wait_sftp_ready(srv)
    key_file = srv.dir / "keys" / "sub" / "host_key"
    text = key_file.read_text()
    assert text.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert text.rstrip().endswith("-----END RSA PRIVATE KEY-----")
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(key_file.parent.stat().st_mode) == 0o700
    key = paramiko.RSAKey.from_private_key_file(str(key_file))
    assert key.get_bits() == 2048
    assert key.public_numbers.e == 65537
    out = srv.output()
    assert "Generating new SSH host key: ./keys/sub/host_key" in out
    assert "SSH host key generated: ./keys/sub/host_key" in out
    first = fingerprint(srv.ports["sftp"])
    assert first[0] == "ssh-rsa"

    assert srv.stop() == 0
    srv.start()
    wait_sftp_ready(srv)
    assert fingerprint(srv.ports["sftp"]) == first
    assert key_file.read_text() == text
    assert "Generating new SSH host key" not in srv.output()


@pytest.mark.parametrize("content,inner", [
    ("not a key at all\n", "no PEM block found"),
    ("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "unsupported or malformed private key"),
])
def test_unusable_host_key_fails_sftp_only(make_server, content, inner):
    srv = make_server(edit=lambda c: c["ftp"].update(enable="false"))
    (srv.dir / "keys").mkdir()
    (srv.dir / "keys" / "host_key").write_text(content)
    srv.start()
    wait_for_log(srv, re.escape(f"SFTP server error: failed to setup SSH config: failed to parse host key: {inner}"))
    assert srv.proc.poll() is None  # the rest of the program runs on
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", srv.ports["sftp"]), timeout=2).close()


def test_other_key_types_are_loaded_as_they_are(make_server, tmp_path):
    srv = make_server()
    (srv.dir / "keys").mkdir()
    ecdsa = paramiko.ECDSAKey.generate(bits=256)
    ecdsa.write_private_key_file(str(srv.dir / "keys" / "host_key"))
    srv.start()
    wait_sftp_ready(srv)
    name, _ = fingerprint(srv.ports["sftp"])
    assert name == "ecdsa-sha2-nistp256"
    assert "Generating new SSH host key" not in srv.output()


def test_login_failure_and_success_are_logged(server):
    port = server.ports["sftp"]
    t = transport(port, auth=False)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password("admin", "wrong-password")
        out = wait_for_log(server, r"\[WARN\] \S+ SFTP auth failed for admin from 127\.0\.0\.1:\d+")
        assert "wrong-password" not in out
        t.auth_password("admin", "secret")
        assert t.is_authenticated()
    finally:
        t.close()
    wait_for_log(server, r"\[INFO\] \S+ SFTP user admin authenticated")
    wait_for_log(server, rf"SSH connection established: 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:{port}")


def test_six_failed_logins_end_the_connection(server):
    t = transport(server.ports["sftp"], auth=False)
    failures = 0
    try:
        for _ in range(8):
            try:
                t.auth_password("alice", "nope")
            except paramiko.AuthenticationException:
                # paramiko reports the server hanging up during an attempt as a failed login
                # too: only a denial on a live connection counts.
                if not t.is_active():
                    break
                failures += 1
            except (paramiko.SSHException, EOFError, OSError):
                break
            if not t.is_active():
                break
        # The transport winds down once the server has hung up.
        assert eventually(lambda: not t.is_active(), CONNECT_TIMEOUT)
    finally:
        t.close()
    assert failures <= 6
    wait_for_log(server, r"\[ERROR\] \S+ SSH handshake failed from 127\.0\.0\.1:\d+: too many authentication failures")


def test_non_ssh_client_is_logged_and_dropped(server):
    with socket.create_connection(("127.0.0.1", server.ports["sftp"]), timeout=CONNECT_TIMEOUT) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        sock.settimeout(CONNECT_TIMEOUT)
        data = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data == b"" or data.startswith(b"SSH-2.0-")
    wait_for_log(server, r"SSH handshake failed from 127\.0\.0\.1:\d+: ")


def send_channel_request(t, chan, kind, *strings):
    """A channel request that wants no reply (paramiko closes a channel whose request failed)."""
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(kind)
    m.add_boolean(False)
    for value in strings:
        m.add_string(value)
    t._send_user_message(m)


def test_shell_exec_pty_and_other_subsystems_refused(server):
    t = transport(server.ports["sftp"])
    try:
        for request in (lambda c: c.get_pty(), lambda c: c.invoke_shell(), lambda c: c.exec_command("id"),
                        lambda c: c.invoke_subsystem("netconf")):
            chan = t.open_session(timeout=CONNECT_TIMEOUT)
            chan.settimeout(CONNECT_TIMEOUT)
            with pytest.raises(paramiko.SSHException):
                request(chan)
        # Refusals end nothing: the connection still opens SFTP sessions.
        chan = t.open_session(timeout=CONNECT_TIMEOUT)
        chan.invoke_subsystem("sftp")
        chan.close()
    finally:
        t.close()


def test_refused_requests_leave_the_channel_open_for_sftp(server):
    t = transport(server.ports["sftp"])
    try:
        chan = t.open_session(timeout=CONNECT_TIMEOUT)
        chan.settimeout(CONNECT_TIMEOUT)
        send_channel_request(t, chan, "env", "LANG", "C")
        send_channel_request(t, chan, "shell")
        send_channel_request(t, chan, "subsystem", "netconf")
        chan.invoke_subsystem("sftp")
        client = paramiko.SFTPClient(chan)
        assert client.normalize(".") == "/"
        client.close()
    finally:
        t.close()


def test_port_forwarding_channel_rejected(server):
    t = transport(server.ports["sftp"])
    try:
        with pytest.raises(paramiko.ChannelException):
            t.open_channel("direct-tcpip", ("127.0.0.1", server.ports["sftp"]), ("127.0.0.1", 1),
                           timeout=CONNECT_TIMEOUT)
        with pytest.raises(paramiko.SSHException):
            t.request_port_forward("127.0.0.1", 0)
        # The connection survives both refusals.
        chan = t.open_session(timeout=CONNECT_TIMEOUT)
        chan.invoke_subsystem("sftp")
        chan.close()
    finally:
        t.close()


def test_several_sessions_on_one_connection_and_two_clients(server):
    (server.root / "shared.txt").write_bytes(b"same tree")
    t = transport(server.ports["sftp"])
    other = sftp(server.ports["sftp"], user="alice", password="wonderland")
    try:
        a = paramiko.SFTPClient.from_transport(t)
        b = paramiko.SFTPClient.from_transport(t)
        a.putfo(__import__("io").BytesIO(b"from a"), "/from_a.txt")
        assert b.open("/from_a.txt").read() == b"from a"
        assert other.open("/shared.txt").read() == b"same tree"
        a.close()
        assert b.listdir("/") is not None  # closing one session leaves the other
        b.close()
    finally:
        t.close()
        other.close()
    wait_for_log(server, r"SFTP session error: EOF")


def test_openssh_interactive_style_session(server, tmp_path):
    port = server.ports["sftp"]
    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    (tmp_path / "part.bin").write_bytes(data)
    (server.root / "hello.txt").write_text("hello")
    result = openssh_sftp(port, "\n".join([
        "ls -l",
        "get hello.txt",
        "put up.bin",
        "mkdir newdir",
        "rename up.bin newdir/up.bin",
        "ls newdir",
        "rm hello.txt",
        "",
    ]), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "hello.txt" in result.stdout
    assert (tmp_path / "hello.txt").read_text() == "hello"
    assert (server.root / "newdir" / "up.bin").read_bytes() == data
    assert not (server.root / "hello.txt").exists()

    # reput: an upload that stopped half-way is continued, not restarted.
    (server.root / "part.bin").write_bytes(data[:123_456])
    result = openssh_sftp(port, "reput part.bin\n", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (server.root / "part.bin").read_bytes() == data


def test_stop_signal_ends_the_process_with_a_session_open(make_server):
    srv = make_server(edit=lambda c: (c["ftp"].update(enable="false"), c["web"].update(enable="false"))).start()
    wait_sftp_ready(srv)
    (srv.root / "f.txt").write_bytes(b"still here")
    client = sftp(srv.ports["sftp"])
    try:
        srv.proc.send_signal(signal.SIGINT)
        # The process ends without waiting for the session.
        assert srv.proc.wait(timeout=10) == 0
        assert "SFTP server shutting down" in srv.output() or "Server shutdown complete" in srv.output()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", srv.ports["sftp"]), timeout=2).close()
    finally:
        client.close()


def test_bytes_sent_right_behind_the_subsystem_request_are_served(server):
    """Clients (OpenSSH among them) send INIT without waiting for the subsystem reply; both
    often arrive in one read and INIT must not be lost."""
    import struct
    t = transport(server.ports["sftp"])
    try:
        for _ in range(20):
            chan = t.open_session(timeout=CONNECT_TIMEOUT)
            chan.settimeout(CONNECT_TIMEOUT)
            send_channel_request(t, chan, "subsystem", "sftp")
            chan.sendall(struct.pack(">IBI", 5, 1, 3))
            header = b""
            while len(header) < 9:
                chunk = chan.recv(9 - len(header))
                assert chunk, "channel closed before VERSION"
                header += chunk
            # VERSION 3; its length also covers the extension pairs that follow.
            length, kind, version = struct.unpack(">IBI", header)
            assert (kind, version) == (2, 3) and length >= 5
            chan.close()
    finally:
        t.close()
