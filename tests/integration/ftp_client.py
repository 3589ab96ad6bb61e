"""A small raw FTP control client for exact reply checks, plus helpers shared by the FTP tests.

ftplib and curl hide parts of the protocol (the address inside a 227 reply, replies after a
failed transfer), so these tests read the control connection themselves where it matters.
"""
import filecmp
import os
import re
import socket
import time

from conftest import Server, default_config, make_ports

TIMEOUT = 10.0
USER, PASSWORD = "admin", "secret"


def ftp_only(sections, **server):
    """Config edit: FTP alone (the other protocols stay off), debug logging, extra settings."""
    sections["sftp"]["enable"] = "false"
    sections["web"]["enable"] = "false"
    sections["logging"]["level"] = "debug"
    sections["server"].update(server)


def ftp_server(workdir, ports=None, ftp=None, **server):
    """A server with FTP alone in `workdir`, not started yet: `ftp` and `server` change keys of
    those sections, `ports` replaces the free ports it would take."""
    ports = ports or make_ports()
    sections = default_config(ports)
    ftp_only(sections, **server)
    sections["ftp"].update(ftp or {})
    return Server(workdir, sections=sections, ports=ports)


def start_ftp_server(workdir, **settings):
    return ftp_server(workdir, **settings).start()


class RawFTP:
    """One control connection; replies are returned whole (all lines of a multi-line reply)."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=TIMEOUT, preamble=b""):
        """`preamble`: bytes sent first (a balancer's PROXY header)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.sendall(preamble)
        self.file = self.sock.makefile("rb")
        self.greeting = None

    def welcome(self):
        self.greeting = self.reply()
        return self.greeting

    def line(self):
        data = self.file.readline(65536)
        if not data:
            raise EOFError("control connection closed")
        return data.decode("utf-8", "replace")

    def reply(self):
        first = self.line()
        text = first
        if len(first) > 3 and first[3] == "-":
            code = first[:3]
            while True:
                nxt = self.line()
                text += nxt
                if nxt.startswith(code + " "):
                    break
        return text[:-2] if text.endswith("\r\n") else text

    def send(self, raw):
        self.sock.sendall(raw if isinstance(raw, bytes) else raw.encode())

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def login(self, user=USER, password=PASSWORD):
        if self.greeting is None:
            self.welcome()
        assert self.cmd(f"USER {user}") == "331 Password required"
        assert self.cmd(f"PASS {password}") == "230 User logged in"
        return self

    def pasv(self):
        """Sends PASV; returns (reply, host, port)."""
        reply = self.cmd("PASV")
        m = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
        assert m, reply
        n = [int(x) for x in m.groups()]
        return reply, ".".join(map(str, n[:4])), n[4] * 256 + n[5]

    def data_command(self, line, source=None):
        """PASV, connect, send the command; returns (first reply, bytes received, final reply)."""
        _, host, port = self.pasv()
        data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                        source_address=(source, 0) if source else None)
        try:
            first = self.cmd(line)
            if not first.startswith("150"):
                return first, b"", None
            received = recv_all(data)
        finally:
            data.close()
        return first, received, self.reply()

    def upload(self, line, payload):
        _, _, port = self.pasv()
        data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        first = self.cmd(line)
        if not first.startswith("150"):
            data.close()
            return first, None
        data.sendall(payload)
        data.close()
        return first, self.reply()

    def closed_by_server(self, timeout=TIMEOUT):
        """True when the server closes the control connection within the timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.file.readline() == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ftp_attempt(server, password, source):
    """One login as admin from the address `source`: (logged in, seconds PASS took)."""
    ftp = RawFTP(server.ports["ftp"], source=source)
    try:
        ftp.welcome()
        assert ftp.cmd("USER admin") == "331 Password required"
        started = time.monotonic()
        reply = ftp.cmd(f"PASS {password}")
        took = time.monotonic() - started
        assert reply in ("230 User logged in", "530 Invalid username or password"), reply
        return reply.startswith("230"), took
    finally:
        ftp.sock.close()


def recv_all(sock, limit=1 << 30):
    chunks, total = [], 0
    while total < limit:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)


# -- trees for the mirror tests -----------------------------------------------------------------
def make_tree(root):
    (root / "a/b/c").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "top.txt").write_bytes(b"top\n")
    (root / "a/random.bin").write_bytes(os.urandom(2 * 1024 * 1024 + 1))
    (root / "a/b/name with spaces.txt").write_bytes(b"spaces\r\n")
    (root / "a/b/c/zero").write_bytes(b"")


def same_tree(left, right):
    cmp = filecmp.dircmp(left, right)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(left / d, right / d) for d in cmp.common_dirs)
