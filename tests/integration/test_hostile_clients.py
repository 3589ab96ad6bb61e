"""Hostile clients against the budgets and time limits of every protocol. Each test sets short
limits in its own config; every loop is bounded in count and in time."""
import ftplib
import hashlib
import http.client
import io
import os
import socket
import time

import paramiko
import pytest

from conftest import eventually
from ftp_client import RawFTP
from sftp_client import FAILURE, FXF_READ, FXP_OPENDIR, RawSftp, sftp, transport, wait_sftp_ready
from web_client import WebClient

WAIT = 10.0  # longest wait for anything the server should do at once or after a short limit


def connect(port, source="127.0.0.1", timeout=WAIT):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def closed_within(sock, seconds):
    """Reads until the server closes; returns the seconds it took, or None when it stays open."""
    started = time.monotonic()
    sock.settimeout(0.2)
    while time.monotonic() - started < seconds:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - started
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - started
    return None


def still_open(sock, seconds=0.5):
    return closed_within(sock, seconds) is None


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def settings(**sections):
    def edit(config):
        for name, keys in sections.items():
            config[name].update(keys)
    return edit


# -- web: time limits of each phase and the size of a head ----------------------------------

@pytest.fixture(scope="module")
def quick_web(tmp_path_factory):
    """A web server with limits of about a second for each phase."""
    from conftest import Server, default_config, make_ports
    ports = make_ports()
    sections = default_config(ports)
    sections["ftp"]["enable"] = "false"
    sections["sftp"]["enable"] = "false"
    sections["web"].update(header_timeout=1, keepalive_timeout=2, io_timeout=1, max_header_bytes=4096)
    server = Server(tmp_path_factory.mktemp("quickweb"), sections=sections, ports=ports).start()
    yield server
    server.stop()


def send_slowly(sock, pieces, pause):
    for piece in pieces:
        try:
            sock.sendall(piece)
        except OSError:
            return
        time.sleep(pause)


@pytest.mark.parametrize("case", ["silent", "head in slow lines", "idle after an answer", "stalled body"])
def test_web_connection_that_stops_short_is_closed_in_time(quick_web, case):
    sock = connect(quick_web.ports["web"])
    try:
        if case == "head in slow lines":
            # Each line arrives well within a second, but the head never ends: its whole
            # time counts, not the gaps.
            sock.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n")
            send_slowly(sock, [b"X-Pad: 1\r\n"] * 6, 0.25)
        elif case == "idle after an answer":
            sock.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.settimeout(WAIT)
            assert sock.recv(12) == b"HTTP/1.1 200"
            assert still_open(sock, 1.0)  # a keep-alive connection waits longer than a head
        elif case == "stalled body":
            sock.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"username\":")
        took = closed_within(sock, WAIT)
        assert took is not None, case
    finally:
        sock.close()
    # The server serves on.
    assert WebClient(quick_web.ports["web"]).get("/login").status == 200


@pytest.mark.parametrize("lines,status", [
    ([b"X-Long: " + b"a" * 3000], 200),               # within the bound
    ([b"X-Long: " + b"a" * 5000], 431),               # one long line
    ([b"X-%d: abcdefgh" % i for i in range(400)], 431),  # many short lines
    # 205 KiB of 8-byte lines after 30 bytes: each read of 512 bytes ends 2 bytes into a
    # line, so a parser that takes whole lines as they come never holds much unparsed.
    ([b"X: abc"] * 26363, 431),
])
def test_web_head_size_is_bounded(quick_web, lines, status):
    sock = connect(quick_web.ports["web"])
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = b"GET /login HTTP/1.1\r\nHost: x\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n"
    try:
        # In pieces of 4 KiB, each arriving on its own, as a client writes.
        for start in range(0, len(head), 4096):
            try:
                sock.sendall(head[start:start + 4096])
            except OSError:
                break  # refused and closed before the end
        sock.settimeout(WAIT)
        assert sock.recv(12) == b"HTTP/1.1 %d" % status
    finally:
        sock.close()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def unread_bytes_at(port):
    """Bytes clients sent to the local port that the server has not read yet."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    total += int(fields[4].split(":")[1], 16)
    return total


def test_web_unfinished_heads_hold_memory_within_their_limit(make_server):
    """Many connections each send short header lines and never end the head: the server holds
    about a head's limit for each, never what the lines would take as parsed fields, and
    refuses each head once its lines pass the limit."""
    limit, count = 16384, 200
    # Freed memory is reused at once, as without the sanitizer, so the process's size shows
    # what it holds rather than what it ever took.
    server = make_server(edit=settings(ftp={"enable": "false"}, sftp={"enable": "false"},
                                       web={"max_header_bytes": limit})).start(asan_options="quarantine_size_mb=0")
    port = server.ports["web"]
    assert WebClient(port).get("/login").status == 200
    before = rss_bytes(server.proc.pid)
    # As in the head size test: each read of the server ends 2 bytes into a line.
    line = b"X: abc\r\n"
    held = []
    try:
        for _ in range(count):
            held.append(connect(port))
            held[-1].sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n" + line * (limit * 9 // 10 // len(line)))
        eventually(lambda: unread_bytes_at(port) == 0, timeout=WAIT)  # the server has taken every line
        grown = rss_bytes(server.proc.pid) - before
        # Room for each connection's own state beside its head.
        assert grown < count * limit * 4, f"{grown / 2**20:.1f} MiB for {count} heads"
        for sock in held:
            try:
                sock.sendall(line * (limit // 5 // len(line)))
            except OSError:
                pass  # refused and closed while still sending
        for sock in held:
            sock.settimeout(WAIT)
            assert sock.recv(12) == b"HTTP/1.1 431"
    finally:
        close_all(held)


# -- budgets per address and in total --------------------------------------------------------

def test_web_connections_are_bounded_per_address_and_in_total(make_server):
    server = make_server(edit=settings(ftp={"enable": "false"}, sftp={"enable": "false"},
                                       web={"max_per_address": 3, "max_connections": 5})).start()
    port = server.ports["web"]
    held = []
    try:
        held = [connect(port, "127.0.0.1") for _ in range(3)]
        extra = connect(port, "127.0.0.1")
        held.append(extra)
        assert closed_within(extra, WAIT) is not None  # a fourth from the same address
        other = [connect(port, "127.0.0.2") for _ in range(2)]
        held += other
        assert all(still_open(s, 0.3) for s in other)  # another address still gets in
        beyond = connect(port, "127.0.0.3")
        held.append(beyond)
        assert closed_within(beyond, WAIT) is not None  # the total is reached
        close_all(held)
        held = []
        # Places come back when connections end.
        assert eventually(lambda: _page_served(port))
    finally:
        close_all(held)


def test_ftp_clients_not_logged_in_are_bounded_per_address(make_server):
    server = make_server(edit=settings(sftp={"enable": "false"}, web={"enable": "false"},
                                       ftp={"max_per_address": 2})).start()
    port = server.ports["ftp"]
    clients = [RawFTP(port) for _ in range(2)]
    try:
        for c in clients:
            assert c.welcome().startswith("220")
        with RawFTP(port) as refused:
            assert refused.reply() == "421 Too many connections from your address"
            assert refused.closed_by_server()
        with RawFTP(port, source="127.0.0.2") as elsewhere:
            assert elsewhere.welcome().startswith("220")
        # A client that logs in no longer counts: another may connect and log in.
        clients[0].login()
        third = RawFTP(port)
        clients.append(third)
        assert third.welcome().startswith("220")
        third.login()
    finally:
        for c in clients:
            c.close()


def ssh_banner(sock, seconds=WAIT):
    """The server's SSH identification line, or b"" when the server closes first."""
    sock.settimeout(seconds)
    try:
        return sock.recv(256)
    except (ConnectionResetError, socket.timeout):
        return b""


def test_ssh_clients_not_logged_in_are_bounded_per_address(make_server):
    server = make_server(edit=settings(ftp={"enable": "false"}, web={"enable": "false"},
                                       sftp={"max_per_address": 2, "max_unauthenticated": 0})).start()
    wait_sftp_ready(server)
    port = server.ports["sftp"]
    held = []
    # A logged-in session does not count against its address.
    with sftp(port) as client:
        try:
            held = [connect(port) for _ in range(2)]
            assert all(ssh_banner(s).startswith(b"SSH-2.0-") for s in held)
            extra = connect(port)
            held.append(extra)
            assert ssh_banner(extra) == b""
            other = connect(port, "127.0.0.2")
            held.append(other)
            assert ssh_banner(other).startswith(b"SSH-2.0-")
            assert client.listdir("/") is not None
        finally:
            close_all(held)


def test_ssh_unauthenticated_total_refuses_at_random_before_the_cap(make_server):
    server = make_server(edit=settings(ftp={"enable": "false"}, web={"enable": "false"},
                                       sftp={"max_per_address": 0, "max_unauthenticated": 8,
                                             "unauthenticated_random_from": 4}))
    server.start()
    wait_sftp_ready(server)
    port = server.ports["sftp"]
    held = []
    try:
        admitted = 0
        for _ in range(20):
            s = connect(port)
            held.append(s)
            if ssh_banner(s, 5.0).startswith(b"SSH-2.0-"):
                admitted += 1
        assert 4 <= admitted <= 8
    finally:
        close_all(held)


# -- SSH channels and SFTP handles -----------------------------------------------------------

@pytest.fixture
def capped_sftp(make_server):
    server = make_server(edit=settings(ftp={"enable": "false"}, web={"enable": "false"},
                                       sftp={"max_channels": 2, "max_handles": 3}))
    server.start()
    wait_sftp_ready(server)
    for name in ("a", "b", "c", "d"):
        (server.root / name).write_bytes(name.encode())
    return server


def test_ssh_channels_per_connection_are_capped(capped_sftp):
    t = transport(capped_sftp.ports["sftp"])
    try:
        channels = [t.open_session(timeout=WAIT) for _ in range(2)]
        with pytest.raises(paramiko.ChannelException):
            t.open_session(timeout=WAIT)
        channels[0].close()
        # A closed channel's place comes back once the server has noticed.
        reopened = eventually(lambda: _try_open(t))
        assert reopened
    finally:
        t.close()


def _try_open(t):
    try:
        return t.open_session(timeout=WAIT)
    except paramiko.ChannelException:
        return None


def test_sftp_handles_per_session_are_capped(capped_sftp):
    raw = RawSftp(capped_sftp.ports["sftp"])
    try:
        assert raw.limits()[3] == 3  # the cap is announced as it is enforced
        handles = []
        for opened in (raw.open("/a", FXF_READ), raw.open("/b", FXF_READ), raw.path_request(FXP_OPENDIR, "/")):
            assert opened[0] == "handle", opened
            handles.append(opened[1])
        for refused in (raw.open("/d", FXF_READ), raw.path_request(FXP_OPENDIR, "/")):
            assert refused == ("status", FAILURE, "too many open handles")
        assert raw.close_handle(handles.pop(0))[:2] == ("status", 0)
        assert raw.open("/d", FXF_READ)[0] == "handle"
    finally:
        raw.close()


@pytest.mark.parametrize("open_handle", [
    lambda raw: raw.open("/f", FXF_READ),
    lambda raw: raw.path_request(FXP_OPENDIR, "/"),  # a directory handle holds its directory open
], ids=["file", "directory"])
def test_sftp_handles_cannot_take_the_descriptor_reserve(make_server, open_handle):
    # A low descriptor limit, and one session allowed more handles than there are descriptors.
    server = make_server(edit=settings(server={"max_open_files": 200}, sftp={"max_handles": 1000}))
    server.start()
    wait_sftp_ready(server)
    (server.root / "f").write_bytes(b"data")
    raw = RawSftp(server.ports["sftp"])
    try:
        handles, refused = [], None
        for _ in range(300):
            opened = open_handle(raw)
            if opened[0] != "handle":
                refused = opened
                break
            handles.append(opened[1])
        # The open that would eat into the reserve fails at once, long before the limit.
        assert refused == ("status", FAILURE, "too many open files")
        assert 0 < len(handles) < 200
        # Every server still answers, while the handles are held.
        with RawFTP(server.ports["ftp"]) as c:
            c.login()
            assert c.cmd("PASV")[:4] in ("227 ", "425 ")
        assert _page_served(server.ports["web"])
        with sftp(server.ports["sftp"]) as other:
            # Its own handles would eat into the reserve too; a request that holds nothing
            # is served.
            assert other.stat("/f").st_size == 4
        # Once the handles are closed, everything serves as before.
        for handle in handles:
            assert raw.close_handle(handle)[:2] == ("status", 0)
        payload = b"after the handles"
        for name, round_trip in ROUND_TRIPS.items():
            assert round_trip(server.ports[name], payload) == payload, name
    finally:
        raw.close()
    assert server.proc.poll() is None


# -- FTP: login time and stalled data connections --------------------------------------------

@pytest.mark.parametrize("chatty", [False, True])
def test_ftp_login_must_finish_in_time(make_server, chatty):
    server = make_server(edit=settings(sftp={"enable": "false"}, web={"enable": "false"},
                                       ftp={"login_timeout": 1})).start()
    with RawFTP(server.ports["ftp"]) as c:
        c.welcome()
        started = time.monotonic()
        reply = None
        # A client that keeps talking without logging in is cut as well.
        while chatty and time.monotonic() - started < WAIT:
            reply = c.cmd("NOOP")
            if reply.startswith("421"):
                break
            time.sleep(0.2)
        if reply is None or not reply.startswith("421"):
            reply = c.reply()
        assert reply == "421 Login timeout"
        assert c.closed_by_server()
    with RawFTP(server.ports["ftp"]) as c:
        c.login()  # a prompt login is not affected


def test_ftp_stalled_data_connection_is_aborted(make_server):
    server = make_server(edit=settings(sftp={"enable": "false"}, web={"enable": "false"},
                                       server={"timeout": 2}))
    server.start()
    (server.root / "big.bin").write_bytes(os.urandom(24 << 20))
    with RawFTP(server.ports["ftp"]) as c:
        c.login()
        # An upload whose sender stops: the file must not count as received whole.
        _, _, port = c.pasv()
        data = connect(port)
        assert c.cmd("STOR part.bin").startswith("150")
        data.sendall(b"x" * 1000)
        assert c.reply() == "426 Transfer aborted"
        data.close()
        # A download nobody reads.
        _, _, port = c.pasv()
        data = socket.socket()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.settimeout(WAIT)
        data.connect(("127.0.0.1", port))
        assert c.cmd("RETR big.bin").startswith("150")
        assert c.reply() == "426 Transfer aborted"
        data.close()
        assert c.cmd("NOOP").startswith("200")


# -- descriptor exhaustion: a flood on one port, the others serve on --------------------------

FLOOD = 300


def ftp_round_trip(port, payload):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=WAIT)
    ftp.login("admin", "secret")
    ftp.storbinary("STOR via-ftp.bin", io.BytesIO(payload))
    out = io.BytesIO()
    ftp.retrbinary("RETR via-ftp.bin", out.write)
    ftp.quit()
    return out.getvalue()


def sftp_round_trip(port, payload):
    with sftp(port) as client:
        with client.open("/via-sftp.bin", "wb") as f:
            f.write(payload)
        with client.open("/via-sftp.bin", "rb") as f:
            return f.read()


def web_round_trip(port, payload):
    web = WebClient(port)
    web.login()
    assert web.upload("/", "via-web.bin", payload).status == 200
    answer = web.get("/api/download/via-web.bin")
    assert answer.status == 200
    return answer.body


ROUND_TRIPS = {"ftp": ftp_round_trip, "sftp": sftp_round_trip, "web": web_round_trip}


@pytest.mark.parametrize("flooded", ["web", "ftp", "sftp"])
def test_descriptor_flood_on_one_port_leaves_the_others_serving(make_server, flooded):
    # A low descriptor limit of the server's own, and no per-address budgets, so the flood
    # meets the descriptor budget itself.
    server = make_server(edit=settings(
        server={"max_open_files": 200, "max_connections": 1000},
        ftp={"max_per_address": 0},
        sftp={"max_per_address": 0, "max_unauthenticated": 0},
        web={"max_per_address": 0, "max_connections": 0}))
    server.start()
    wait_sftp_ready(server)
    flood = []
    try:
        deadline = time.monotonic() + 30
        for _ in range(FLOOD):
            if time.monotonic() > deadline:
                break
            try:
                flood.append(connect(server.ports[flooded], timeout=2))
            except OSError:
                pass  # the kernel's queue is full: that is the flood doing its work
        payload = os.urandom(300_000)
        digest = hashlib.sha256(payload).hexdigest()
        for name, round_trip in ROUND_TRIPS.items():
            if name == flooded:
                continue
            assert hashlib.sha256(round_trip(server.ports[name], payload)).hexdigest() == digest, name
    finally:
        close_all(flood)
    assert server.proc.poll() is None
    # Once the flood is gone, its own port serves again.
    assert eventually(lambda: _serves(ROUND_TRIPS[flooded], server.ports[flooded]), timeout=30)


def _page_served(port):
    try:
        return WebClient(port).get("/login").status == 200
    except (OSError, http.client.HTTPException):
        return False


def _serves(round_trip, port, payload=b"after the flood"):
    try:
        return round_trip(port, payload) == payload
    except (OSError, EOFError, http.client.HTTPException, ftplib.Error, paramiko.SSHException, AssertionError):
        return False
