"""Helpers for the SFTP tests: waiting for the SSH listener, paramiko connections, and a raw
SFTP v3 client that sends hand-built packets over a real SSH channel."""
import os
import socket
import struct
import subprocess
import tempfile

import paramiko

from conftest import eventually

READY_TEXT = "SFTP server started on port"
CONNECT_TIMEOUT = 15.0

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 2, 3, 4, 5, 6
FXP_LSTAT, FXP_FSTAT, FXP_SETSTAT, FXP_FSETSTAT, FXP_OPENDIR, FXP_READDIR = 7, 8, 9, 10, 11, 12
FXP_REMOVE, FXP_MKDIR, FXP_RMDIR, FXP_REALPATH, FXP_STAT, FXP_RENAME = 13, 14, 15, 16, 17, 18
FXP_READLINK, FXP_SYMLINK = 19, 20
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXP_EXTENDED, FXP_EXTENDED_REPLY = 200, 201

FXF_READ, FXF_WRITE, FXF_APPEND, FXF_CREAT, FXF_TRUNC, FXF_EXCL = 1, 2, 4, 8, 16, 32

OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE = 0, 1, 2, 3, 4


def wait_sftp_ready(server, timeout=30.0):
    """The entry writes the start line once at launch and the server once it listens."""
    def ready():
        if server.proc.poll() is not None:
            raise AssertionError("server exited:\n" + server.output())
        return server.output().count(READY_TEXT) >= 2
    if not eventually(ready, timeout):
        raise AssertionError("SFTP listener not ready:\n" + server.output())


def transport(port, user="admin", password="secret", auth=True):
    sock = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_TIMEOUT)
    t = paramiko.Transport(sock)
    t.banner_timeout = CONNECT_TIMEOUT
    t.auth_timeout = CONNECT_TIMEOUT
    t.start_client(timeout=CONNECT_TIMEOUT)
    if auth:
        t.auth_password(user, password)
    return t


def sftp(port, user="admin", password="secret"):
    t = transport(port, user, password)
    client = paramiko.SFTPClient.from_transport(t)
    client.get_channel().settimeout(CONNECT_TIMEOUT)
    return client


def openssh_sftp(port, commands, user="admin", password="secret", cwd=None, timeout=60):
    """Runs the OpenSSH sftp client on a batch file, the password typed by sshpass (batch
    mode would otherwise forbid password prompts)."""
    with tempfile.NamedTemporaryFile("w", suffix=".sftp", delete=False) as batch:
        batch.write(commands)
    try:
        return subprocess.run(
            ["sshpass", "-p", password, "sftp", "-P", str(port), "-oBatchMode=no",
             "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no",
             "-oLogLevel=ERROR", "-b", batch.name, f"{user}@127.0.0.1"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    finally:
        os.unlink(batch.name)


class RawSftp:
    """SFTP v3 spoken by hand, one request at a time or pipelined."""

    def __init__(self, port, user="admin", password="secret"):
        self.transport = transport(port, user, password)
        self.chan = self.transport.open_session(timeout=CONNECT_TIMEOUT)
        self.chan.settimeout(CONNECT_TIMEOUT)
        self.chan.invoke_subsystem("sftp")
        self.next_id = 0
        self.send_packet(FXP_INIT, struct.pack(">I", 3))
        kind, body = self.recv_packet()
        assert kind == FXP_VERSION
        self.version_body = body

    def close(self):
        self.transport.close()

    # -- framing -----------------------------------------------------------------------
    def send_raw(self, data):
        self.chan.sendall(data)

    def send_packet(self, kind, payload):
        self.send_raw(struct.pack(">IB", len(payload) + 1, kind) + payload)

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.chan.recv(n - len(data))
            if not chunk:
                raise EOFError("channel closed")
            data += chunk
        return data

    def recv_packet(self):
        (length,) = struct.unpack(">I", self._recv_exact(4))
        body = self._recv_exact(length)
        return body[0], body[1:]

    # -- requests ----------------------------------------------------------------------
    def request(self, kind, payload=b""):
        self.next_id += 1
        self.send_packet(kind, struct.pack(">I", self.next_id) + payload)
        return self.reply(self.next_id)

    def reply(self, want_id):
        kind, body = self.recv_packet()
        (rid,) = struct.unpack(">I", body[:4])
        assert rid == want_id, (rid, want_id)
        return decode(kind, body[4:])

    def path_request(self, kind, path, extra=b""):
        return self.request(kind, s(path) + extra)

    def open(self, path, flags):
        return self.request(FXP_OPEN, s(path) + struct.pack(">II", flags, 0))

    def read(self, handle, offset, length):
        return self.request(FXP_READ, s(handle) + struct.pack(">QI", offset, length))

    def write(self, handle, offset, data):
        return self.request(FXP_WRITE, s(handle) + struct.pack(">Q", offset) + s(data))

    def close_handle(self, handle):
        return self.request(FXP_CLOSE, s(handle))

    def limits(self):
        """limits@openssh.com: longest packet, read and write, and most open handles."""
        reply = self.request(FXP_EXTENDED, s("limits@openssh.com"))
        assert reply[:2] == ("other", FXP_EXTENDED_REPLY), reply
        return struct.unpack(">4Q", reply[2])


def s(value):
    if isinstance(value, str):
        value = value.encode()
    return struct.pack(">I", len(value)) + value


def _take_string(body, at):
    (n,) = struct.unpack(">I", body[at:at + 4])
    return body[at + 4:at + 4 + n], at + 4 + n


def _take_attrs(body, at):
    (flags,) = struct.unpack(">I", body[at:at + 4])
    at += 4
    attrs = {"flags": flags}
    if flags & 1:
        (attrs["size"],) = struct.unpack(">Q", body[at:at + 8])
        at += 8
    if flags & 2:
        attrs["uid"], attrs["gid"] = struct.unpack(">II", body[at:at + 8])
        at += 8
    if flags & 4:
        (attrs["permissions"],) = struct.unpack(">I", body[at:at + 4])
        at += 4
    if flags & 8:
        attrs["atime"], attrs["mtime"] = struct.unpack(">II", body[at:at + 8])
        at += 8
    return attrs, at


def decode(kind, body):
    if kind == FXP_STATUS:
        (code,) = struct.unpack(">I", body[:4])
        message, _ = _take_string(body, 4)
        return ("status", code, message.decode())
    if kind == FXP_HANDLE:
        handle, _ = _take_string(body, 0)
        return ("handle", handle.decode())
    if kind == FXP_DATA:
        data, _ = _take_string(body, 0)
        return ("data", data)
    if kind == FXP_ATTRS:
        attrs, _ = _take_attrs(body, 0)
        return ("attrs", attrs)
    if kind == FXP_NAME:
        (count,) = struct.unpack(">I", body[:4])
        at = 4
        names = []
        for _ in range(count):
            name, at = _take_string(body, at)
            long_name, at = _take_string(body, at)
            attrs, at = _take_attrs(body, at)
            names.append((name.decode(), long_name.decode(), attrs))
        return ("name", names)
    return ("other", kind, body)
