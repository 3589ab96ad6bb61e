"""FTP behind NAT: PASV announces [ftp] passive_address except to clients of the exempt
networks, passive listeners bind the control connection's own address, and a transfer through
a NAT (HAProxy forwarding 127.0.0.5 to the server's 127.0.0.1) reaches the server."""
import ftplib
import hashlib
import io
import os
import re
import socket

import pytest

from conftest import free_port
from ftp_client import RawFTP, ftp_server, recv_all, start_ftp_server, TIMEOUT, USER, PASSWORD
from haproxy import HAProxy

NAT_ADDRESS = "127.0.0.5"  # the outside address the clients are told
EXEMPT = "127.0.0.2/31"     # 127.0.0.2 and 127.0.0.3 are on the near side


@pytest.fixture(scope="module")
def natted(tmp_path_factory):
    server = start_ftp_server(tmp_path_factory.mktemp("nat"),
                              ftp={"passive_address": NAT_ADDRESS, "passive_address_exempt": EXEMPT})
    payload = os.urandom(300_000)
    (server.root / "blob.bin").write_bytes(payload)
    yield server, payload
    server.stop()


def announced(reply):
    m = re.fullmatch(r"227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
    assert m, reply
    n = [int(x) for x in m.groups()]
    return ".".join(map(str, n[:4])), n[4] * 256 + n[5]


@pytest.mark.parametrize("source, told", [
    (None, NAT_ADDRESS),            # 127.0.0.1: outside the exempt networks
    ("127.0.0.4", NAT_ADDRESS),
    ("127.0.0.2", "127.0.0.1"),     # exempt: the control connection's own address
    ("127.0.0.3", "127.0.0.1"),
])
def test_pasv_announces_the_passive_address_outside_the_exempt_networks(natted, source, told):
    server, payload = natted
    with RawFTP(server.ports["ftp"], source=source).login() as c:
        host, port = announced(c.cmd("PASV"))
        assert host == told
        # EPSV is as it was: the client connects to the control connection's address.
        assert re.fullmatch(r"229 Entering Extended Passive Mode \(\|\|\|\d+\|\)", c.cmd("EPSV"))
        if told == "127.0.0.1":
            # The exempt client transfers straight to the address it was told.
            _, port = announced(c.cmd("PASV"))
            data = socket.create_connection((told, port), timeout=TIMEOUT, source_address=(source, 0))
            assert c.cmd("RETR blob.bin").startswith("150")
            assert recv_all(data) == payload
            data.close()
            assert c.reply().startswith("226")


def test_passive_listener_binds_the_control_connections_address_only(natted):
    server, _ = natted
    with RawFTP(server.ports["ftp"], source="127.0.0.2").login() as c:
        _, port = announced(c.cmd("PASV"))
        # Another address of the host at the same port is not served: the port there stays free.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.4", port), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
        data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
        assert c.cmd("NLST").startswith("150")
        assert b"blob.bin" in recv_all(data)
        data.close()
        assert c.reply().startswith("226")


def test_transfers_through_a_nat_reach_the_passive_address(natted, tmp_path):
    server, payload = natted
    first, last = server.ports["pasv"]
    control = free_port()
    nat = HAProxy(tmp_path / "haproxy", [
        ("control", NAT_ADDRESS, control, control, "127.0.0.1", server.ports["ftp"], ""),
        ("passive", NAT_ADDRESS, first, last, "127.0.0.1", None, ""),
    ]).start()
    try:
        session = ftplib.FTP()
        # ftplib ignores the address of a 227 reply unless told to use it.
        session.trust_server_pasv_ipv4_address = True
        session.connect(NAT_ADDRESS, control, timeout=TIMEOUT)
        session.login(USER, PASSWORD)
        reply = session.sendcmd("PASV")
        assert announced(reply)[0] == NAT_ADDRESS
        got = io.BytesIO()
        session.retrbinary("RETR blob.bin", got.write)
        assert hashlib.sha256(got.getvalue()).hexdigest() == hashlib.sha256(payload).hexdigest()
        session.storbinary("STOR through-nat.bin", io.BytesIO(payload[:1000]))
        session.quit()
        assert (server.root / "through-nat.bin").read_bytes() == payload[:1000]
    finally:
        nat.stop()


@pytest.mark.parametrize("args", [(), ("--check-config",)])
def test_unresolvable_passive_address_refuses_the_start(tmp_path, args):
    # Two dots in a row: the resolver refuses the name without asking any name server.
    server = ftp_server(tmp_path / "unresolved", ftp={"passive_address": "no-such-host..invalid"})
    server.start(wait_for=None, args=args)
    code, out = server.proc.wait(timeout=15), server.output()
    assert code == 1, out
    lines = [line for line in out.splitlines() if "passive_address" in line]
    assert lines == [lines[0]] and lines[0].startswith(
        "Config validation failed: invalid passive_address: cannot resolve no-such-host..invalid: "), out
    assert "server started" not in out
