"""The PROXY protocol: connections from a trusted balancer (127.0.0.1 here) begin with a v1 or
v2 header, and the client it names is the client for the log, the per-address limits, the login
throttle and FTP's data-connection and PORT checks; anything else from the balancer is closed
without a reply. 127.0.0.2 plays an untrusted host. The last test puts the real HAProxy in front
of FTP (control and passive range) and SFTP."""
import hashlib
import http.client
import io
import ipaddress
import os
import socket
import struct
import time

import paramiko
import pytest

from conftest import Server, default_config, eventually, free_port, make_ports
from ftp_client import RawFTP, recv_all, TIMEOUT, USER, PASSWORD
from haproxy import HAProxy
from sftp_client import wait_sftp_ready

PROXY = "127.0.0.1"
UNTRUSTED = "127.0.0.2"
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v1(src, sport=40000, dport=21):
    family, dst = ("TCP6", "2001:db8::1") if ":" in src else ("TCP4", "192.0.2.1")
    return f"PROXY {family} {src} {dst} {sport} {dport}\r\n".encode()


def v2(src=None, sport=40000, dport=21, command=1, tlvs=b"", length=None):
    """A v2 header; without `src` an UNSPEC one (or LOCAL with command 0)."""
    if src is None:
        block, family_byte = b"", 0x00
    elif ":" in src:
        block = ipaddress.IPv6Address(src).packed + ipaddress.IPv6Address("2001:db8::1").packed
        block += struct.pack("!HH", sport, dport)
        family_byte = 0x21
    else:
        block = ipaddress.IPv4Address(src).packed + ipaddress.IPv4Address("192.0.2.1").packed
        block += struct.pack("!HH", sport, dport)
        family_byte = 0x11
    block += tlvs
    size = len(block) if length is None else length
    return V2_SIGNATURE + bytes([0x20 | command, family_byte]) + struct.pack("!H", size) + block


def tlv(kind, value):
    return bytes([kind]) + struct.pack("!H", len(value)) + value


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    ports = make_ports()
    sections = default_config(ports)
    sections["server"]["trusted_proxies"] = f"{PROXY}, 10.0.0.0/8"
    for protocol in ("ftp", "sftp", "web"):
        sections[protocol]["proxy_protocol"] = "on"
    sections["ftp"]["max_per_address"] = 2
    sections["logging"]["level"] = "debug"
    # One failure slows the next attempt from that address by two seconds.
    sections["login"] = {"max_failures": 1, "delay": 2, "max_delay": 2}
    server = Server(tmp_path_factory.mktemp("proxied"), sections=sections, ports=ports).start()
    wait_sftp_ready(server)
    (server.root / "blob.bin").write_bytes(os.urandom(200_000))
    yield server
    server.stop()


def connect(port, source=PROXY):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))


def ftp_through(server, header, source=PROXY):
    """A control connection that sent `header` first; its greeting not read yet."""
    return RawFTP(server.ports["ftp"], source=source, preamble=header)


def closed_without_reply(sock):
    sock.settimeout(TIMEOUT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# Headers the server takes, and the client each names (None: the balancer's own connection).
ACCEPTED = [
    ("v1 TCP4", v1("198.51.100.7"), "198.51.100.7"),
    ("v1 TCP6", v1("2001:db8::7"), "2001:db8::7"),
    ("v1 UNKNOWN", b"PROXY UNKNOWN\r\n", None),
    ("v1 UNKNOWN with addresses", b"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", None),
    ("v2 TCP4", v2("198.51.100.8"), "198.51.100.8"),
    ("v2 TCP6", v2("2001:db8::8"), "2001:db8::8"),
    ("v2 TCP4 with TLVs", v2("198.51.100.9", tlvs=tlv(0x02, b"ftp.example") + tlv(0x04, b"")), "198.51.100.9"),
    ("v2 LOCAL", v2(command=0), None),
    ("v2 UNSPEC", v2(), None),
]


@pytest.mark.parametrize("name, header, client", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_ftp_header_names_the_client(proxied, name, header, client):
    with ftp_through(proxied, header) as c:
        assert c.welcome().startswith("220 ")
        c.login()
    if client is not None:
        assert eventually(lambda: f"FTP connection from {client} through proxy {PROXY}" in proxied.output())
    else:
        assert eventually(lambda: f"FTP connection from proxy {PROXY} names no client" in proxied.output())


def test_header_in_pieces_and_with_the_protocol_behind_it(proxied):
    # Byte by byte: the header is read as it arrives.
    header = v2("198.51.100.10")
    with ftp_through(proxied, b"") as c:
        for byte in header:
            c.sock.sendall(bytes([byte]))
            time.sleep(0.002)
        assert c.welcome().startswith("220 ")
    # In one segment with the client's first command: not a byte past the header is taken.
    with ftp_through(proxied, v1("198.51.100.11") + b"USER admin\r\n") as c:
        assert c.welcome().startswith("220 ")
        assert c.reply() == "331 Password required"


# Headers the server refuses, and the reason logged; each connection is closed without a byte.
REFUSED = [
    ("garbage", b"USER admin\r\n", "malformed PROXY header: not a PROXY protocol header", False),
    ("v1 truncated", b"PROXY TCP4 198.51.100.7 192.0.2.1 4", "the connection ended inside the PROXY header", True),
    ("v2 truncated", v2("198.51.100.7")[:20], "the connection ended inside the PROXY header", True),
    ("v2 oversized", v2("198.51.100.7", length=5000), "malformed PROXY header: v2 header is longer than 4096 bytes", False),
    ("v1 oversized", b"PROXY TCP6 " + b"1" * 120 + b"\r\n", "malformed PROXY header: v1 header is longer than 107 bytes", False),
    ("v1 bad address", v1("198.51.100.300"), "malformed PROXY header: v1 address is not valid for its protocol", False),
    ("v2 TLV overrun", v2("198.51.100.7", tlvs=b"\x02\x00\x09abc"), "malformed PROXY header: v2 TLV does not fit the header", False),
]


@pytest.mark.parametrize("name, header, reason, half_close", REFUSED, ids=[c[0] for c in REFUSED])
def test_ftp_bad_header_closes_without_reply(proxied, name, header, reason, half_close):
    sock = connect(proxied.ports["ftp"])
    sock.sendall(header)
    if half_close:
        sock.shutdown(socket.SHUT_WR)
    assert closed_without_reply(sock)
    sock.close()
    assert eventually(lambda: f"[WARN] FTP connection from proxy {PROXY} closed: {reason}" in proxied.output()
                      or f"FTP connection from proxy {PROXY} closed: {reason}" in proxied.output())


def test_sftp_and_web_read_the_header_before_their_protocol(proxied):
    # SFTP: libssh is given the socket after the header, and the log names the client.
    sock = connect(proxied.ports["sftp"])
    sock.sendall(v2("198.51.100.12", sport=5555))
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=TIMEOUT)
    transport.auth_password(USER, PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(transport)
    assert sftp.stat("/blob.bin").st_size == 200_000
    sftp.close()
    transport.close()
    assert eventually(lambda: "SSH connection established: 198.51.100.12:5555 ->" in proxied.output())
    # Web: the access line carries the client.
    conn = http.client.HTTPConnection("127.0.0.1", proxied.ports["web"], timeout=TIMEOUT, source_address=(PROXY, 0))
    conn.connect()
    conn.sock.sendall(v1("2001:db8::12"))
    conn.request("GET", "/login")
    assert conn.getresponse().status == 200
    conn.close()
    assert eventually(lambda: any("2001:db8::12" in line and '"/login"' in line for line in proxied.output().splitlines()))


@pytest.mark.parametrize("protocol", ["sftp", "web"])
def test_sftp_and_web_close_a_connection_without_header_silently(proxied, protocol):
    sock = connect(proxied.ports[protocol])
    sock.sendall(b"SSH-2.0-x\r\n" if protocol == "sftp" else b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert closed_without_reply(sock)
    sock.close()
    name = "SFTP" if protocol == "sftp" else "Web"
    assert eventually(lambda: f"{name} connection from proxy {PROXY} closed: malformed PROXY header" in proxied.output())


def test_untrusted_hosts_are_served_as_themselves(proxied):
    # FTP: no header is read; the line is an unknown command, and the client it claims is
    # nobody's address.
    with ftp_through(proxied, b"", source=UNTRUSTED) as c:
        assert c.welcome().startswith("220 ")
        assert c.cmd(v1("203.0.113.66").decode().strip()) == "502 Command not implemented"
    conn = http.client.HTTPConnection("127.0.0.1", proxied.ports["web"], timeout=TIMEOUT, source_address=(UNTRUSTED, 0))
    conn.request("GET", "/login")
    assert conn.getresponse().status == 200
    conn.close()
    assert eventually(lambda: any(UNTRUSTED in line and '"/login"' in line for line in proxied.output().splitlines()))
    assert "from 203.0.113.66" not in proxied.output()


def test_per_address_limit_counts_the_named_client(proxied):
    held = [ftp_through(proxied, v1("198.51.100.20")) for _ in range(2)]
    try:
        for c in held:
            assert c.welcome().startswith("220 ")
        with ftp_through(proxied, v1("198.51.100.20")) as third:
            assert third.welcome() == "421 Too many connections from your address"
        # The balancer's other clients are not held up by this one.
        with ftp_through(proxied, v1("198.51.100.21")) as other:
            assert other.welcome().startswith("220 ")
    finally:
        for c in held:
            c.close()


def test_login_throttle_slows_the_named_client_only(proxied):
    def failed_login(client):
        with ftp_through(proxied, v1(client)) as c:
            c.welcome()
            assert c.cmd("USER admin") == "331 Password required"
            started = time.monotonic()
            assert c.cmd("PASS wrong").startswith("530 ")
            return time.monotonic() - started
    assert failed_login("198.51.100.30") < 1.5
    assert failed_login("198.51.100.30") >= 1.5  # its second failure waits
    assert failed_login("198.51.100.31") < 1.5   # another client behind the same balancer does not


def test_ftp_data_connections_and_port_checks_use_the_named_client(proxied):
    client = "198.51.100.40"
    with ftp_through(proxied, v1(client)) as c:
        c.welcome()
        c.login()
        # PORT and EPRT may only name the client itself, never the balancer.
        assert c.cmd("PORT 127,0,0,1,200,10") == "501 Invalid IP address"
        assert c.cmd(f"EPRT |1|{client}|51210|") == "200 PORT command successful"
        _, _, port = c.pasv()
        # From the balancer without a header: closed, the listener waits on.
        bare = connect(port)
        bare.sendall(b"hello")
        assert closed_without_reply(bare)
        bare.close()
        # From the balancer for another client, and from an untrusted host claiming the client:
        # not the session's.
        thief = connect(port)
        thief.sendall(v1("203.0.113.9"))
        assert closed_without_reply(thief)
        thief.close()
        liar = connect(port, UNTRUSTED)
        liar.sendall(v1(client))
        assert closed_without_reply(liar)
        liar.close()
        # From the balancer for the client: the transfer's.
        data = connect(port)
        data.sendall(v2(client))
        assert c.cmd("RETR blob.bin").startswith("150 ")
        assert recv_all(data) == (proxied.root / "blob.bin").read_bytes()
        data.close()
        assert c.reply().startswith("226 ")
    out = proxied.output()
    assert f"FTP data connection from proxy {PROXY} closed: malformed PROXY header" in out
    assert "Rejected passive data connection from 203.0.113.9" in out
    assert f"Rejected passive data connection from {UNTRUSTED}" in out


def test_no_header_within_ten_seconds_closes_the_connection(proxied):
    sock = connect(proxied.ports["ftp"])
    sock.sendall(b"PROXY TCP4 198.51.100.50")  # a start, and then nothing
    started = time.monotonic()
    sock.settimeout(15)
    assert sock.recv(1) == b""  # the wait itself is what is tested
    assert 9 <= time.monotonic() - started < 13
    sock.close()
    assert eventually(lambda: f"FTP connection from proxy {PROXY} closed: no PROXY header within 10 s" in proxied.output())


def test_haproxy_in_front_of_ftp_and_sftp(tmp_path):
    """HAProxy listens on 127.0.0.2 (the control port, the passive range port for port, and SFTP)
    and connects to the server on 127.0.0.1 with PROXY v2 headers and health checks; the client
    comes from 127.0.0.3."""
    balancer, client = "127.0.0.2", "127.0.0.3"
    ports = make_ports()
    sections = default_config(ports)
    sections["server"]["trusted_proxies"] = PROXY
    sections["ftp"].update({"proxy_protocol": "on", "passive_address": balancer})
    sections["sftp"]["proxy_protocol"] = "on"
    sections["web"]["enable"] = "false"
    sections["logging"]["level"] = "debug"
    server = Server(tmp_path / "srv", sections=sections, ports=ports).start()
    payload = os.urandom(1_500_000)
    (server.root / "big.bin").write_bytes(payload)
    digest = hashlib.sha256(payload).hexdigest()
    first, last = ports["pasv"]
    ftp_front, sftp_front = free_port(), free_port()
    # The health checks wait for each protocol's greeting (behind their own LOCAL headers).
    checked = "send-proxy-v2 check inter 500ms"
    haproxy = HAProxy(tmp_path / "haproxy", [
        ("ftp", balancer, ftp_front, ftp_front, PROXY, ports["ftp"], checked, "option tcp-check",
         "tcp-check expect string 220"),
        ("ftp_passive", balancer, first, last, PROXY, None, "send-proxy-v2"),
        ("sftp", balancer, sftp_front, sftp_front, PROXY, ports["sftp"], checked, "option tcp-check",
         "tcp-check expect string SSH-2.0-"),
    ]).start()
    try:
        wait_sftp_ready(server)
        import ftplib
        session = ftplib.FTP(source_address=(client, 0))
        session.trust_server_pasv_ipv4_address = True
        session.connect(balancer, ftp_front, timeout=TIMEOUT)
        session.login(USER, PASSWORD)
        got = io.BytesIO()
        session.retrbinary("RETR big.bin", got.write)
        session.quit()
        assert hashlib.sha256(got.getvalue()).hexdigest() == digest

        sock = socket.create_connection((balancer, sftp_front), timeout=TIMEOUT, source_address=(client, 0))
        transport = paramiko.Transport(sock)
        transport.start_client(timeout=TIMEOUT)
        transport.auth_password(USER, PASSWORD)
        sftp = paramiko.SFTPClient.from_transport(transport)
        got = io.BytesIO()
        sftp.getfo("/big.bin", got)
        sftp.close()
        transport.close()
        assert hashlib.sha256(got.getvalue()).hexdigest() == digest

        out = server.output()
        assert f"FTP connection from {client} through proxy {PROXY}" in out
        assert f"SSH connection established: {client}:" in out
        assert "Rejected passive data connection" not in out
        # The balancer's health checks (LOCAL headers) are served as its own connections.
        for name in ("FTP", "SFTP"):
            assert eventually(lambda: f" {name} connection from proxy {PROXY} names no client" in server.output())
        assert "closed: malformed PROXY header" not in server.output()
    finally:
        haproxy.stop()
        server.stop()
