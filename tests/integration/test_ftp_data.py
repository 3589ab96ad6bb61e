"""FTP data connections and transfers against the real binary: PASV range walk and wrap,
PORT validation, LIST lines, byte-exact transfers in passive and active mode, REST, APPE,
and the hardened behaviours (passive peer check, STOR without data connection)."""
import ftplib
import io
import os
import re
import select
import socket
import struct
import time

import pytest

from conftest import eventually, free_port_range, make_ports, upload_bytes_held
from ftp_client import RawFTP, recv_all, start_ftp_server, TIMEOUT, USER, PASSWORD


def ftplib_session(srv, passive=True):
    session = ftplib.FTP()
    session.connect("127.0.0.1", srv.ports["ftp"], timeout=TIMEOUT)
    session.login(USER, PASSWORD)
    session.set_pasv(passive)
    return session


def server_with_range(tmp_path, count, name="pasv"):
    ports = make_ports()
    ports["pasv"] = free_port_range(count)
    return start_ftp_server(tmp_path / name, ports=ports)


def announced_port(reply):
    m = re.fullmatch(r"227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)", reply)
    assert m, reply
    return int(m.group(1)) * 256 + int(m.group(2))


def test_pasv_walks_the_range_and_wraps(tmp_path):
    server = server_with_range(tmp_path, 3)
    try:
        first, last = server.ports["pasv"]
        with (RawFTP(server.ports["ftp"]).login() as a,
              RawFTP(server.ports["ftp"], source="127.0.0.2").login() as b):
            # The counter is shared by all sessions (of two addresses: one address holds one
            # port of three).
            got = [announced_port(c.cmd("PASV")) for c in (a, b, a, b, a)]
            assert got == [first, first + 1, first + 2, first, first + 1]
            # The second PASV of a session closed the first listener of that session.
            assert eventually(lambda: "Failed to accept passive connection:" in server.output())
    finally:
        server.stop()


def test_one_address_holds_at_most_half_the_passive_range(tmp_path):
    server = server_with_range(tmp_path, 4, "share")
    sessions = [RawFTP(server.ports["ftp"]).login() for _ in range(3)]
    other = RawFTP(server.ports["ftp"], source="127.0.0.2").login()
    try:
        first, second, third = sessions
        assert first.cmd("PASV").startswith("227 ")
        assert second.cmd("EPSV").startswith("229 ")
        # Renewing replaces the session's own listener: the count stays.
        assert second.cmd("PASV").startswith("227 ")
        # Two of four ports held: the address's third listener is refused...
        assert third.cmd("PASV") == "425 Can't open passive connection"
        assert third.cmd("EPSV") == "425 Can't open passive connection"
        assert eventually(lambda: "Passive listener refused for 127.0.0.1" in server.output())
        # ...while another address still finds a port,
        assert other.cmd("PASV").startswith("227 ")
        # and a listener given back frees the address's place.
        assert first.cmd("PORT 127,0,0,1,4,1") == "200 PORT command successful"
        assert third.cmd("PASV").startswith("227 ")
    finally:
        for c in sessions + [other]:
            c.close()
        server.stop()


def test_unconnected_passive_listener_closes_after_thirty_seconds(tmp_path):
    server = server_with_range(tmp_path, 1, "unused")
    try:
        with RawFTP(server.ports["ftp"]).login() as c:
            port = announced_port(c.cmd("PASV"))
            time.sleep(27)  # the passing of time is what is tested here
            assert "accept tcp: i/o timeout" not in server.output()
            assert eventually(lambda: "Failed to accept passive connection: accept tcp: i/o timeout" in server.output(),
                              timeout=10)
            # The port is free again, long before the control connection's idle limit.
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            assert c.cmd("NOOP") == "200 NOOP ok"
    finally:
        server.stop()


def test_pasv_skips_busy_ports_and_fails_when_all_are_busy(tmp_path):
    server = server_with_range(tmp_path, 3, "busy")
    try:
        first, last = server.ports["pasv"]
        blocker = socket.socket(socket.AF_INET6)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", first + 1))
        blocker.listen(1)
        with RawFTP(server.ports["ftp"]).login() as c:
            assert announced_port(c.cmd("PASV")) == first
            assert announced_port(c.cmd("PASV")) == first + 2
            c.cmd("PORT 127,0,0,1,4,1")  # releases the session's own listener
            others = []
            try:
                for port in (first, first + 2):
                    s = socket.socket(socket.AF_INET6)
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                    s.bind(("::", port))
                    s.listen(1)
                    others.append(s)
                assert c.cmd("PASV") == "425 Can't open passive connection"
                assert eventually(lambda: "Failed to create passive listener:" in server.output())
            finally:
                for s in others:
                    s.close()
        blocker.close()
    finally:
        server.stop()


def test_port_validation(srv, ftp):
    cases = {
        "PORT 10,0,0,5,4,1": "501 Invalid IP address",  # not the client's address
        "PORT 127,0,0,1,0,0": "501 Invalid port",
        "PORT 127,0,0,1,256,1": "501 Invalid port",
        "PORT 10,0,0,256,4,1": "501 Invalid IP address",
        "PORT 10,0,0,-1,4,1": "501 Invalid IP address",
        "PORT 127,0,0,1,4": "501 Syntax error in parameters",
        "PORT 127,0,0,1,4,1,7": "501 Syntax error in parameters",
        "PORT a,b,c,d,e,f": "501 Syntax error in parameters",
        "PORT": "501 Syntax error in parameters",
        "PORT 127,0,0,1,0,21": "500 Illegal PORT command",
        "PORT 127,0,0,1,3,255": "500 Illegal PORT command",
        "EPRT |1|127.0.0.1|1023|": "500 Illegal EPRT command",
        "EPRT |1|10.0.0.5|1025|": "501 Invalid IP address",
        "EPRT |2|::1|1025|": "501 Invalid IP address",  # an IPv4 client
        "EPRT |3|127.0.0.1|1025|": "522 Network protocol not supported, use (1,2)",
        "EPRT |1|127.0.0.1|0|": "501 Invalid port",
        "EPRT |1|127.0.0.1|70000|": "501 Invalid port",
        "EPRT |1|::1|1025|": "501 Invalid IP address",
        "EPRT 127.0.0.1|1025": "501 Syntax error in parameters",
        "EPRT": "501 Syntax error in parameters",
        "EPSV 2": "522 Network protocol not supported, use (1,2)",
        "EPRT |1|0.0.0.0|1027|": "200 PORT command successful",  # the unspecified address: the client's own
        "EPRT !1!127.0.0.1!1026!": "200 PORT command successful",
        "PORT 127,0,0,1,4,1": "200 PORT command successful",
    }
    for line, expected in cases.items():
        assert ftp.cmd(line) == expected, line
    assert eventually(lambda: "PORT mode: 127.0.0.1:1025" in srv.output())
    assert "EPRT mode: 127.0.0.1:1027" in srv.output()


def test_rejected_port_leaves_passive_mode(ftp):
    _, _, port = ftp.pasv()
    assert ftp.cmd("PORT 10,0,0,5,4,1") == "501 Invalid IP address"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()


def test_passive_connection_from_another_address_is_refused(srv, ftp):
    (srv.root / "stolen.bin").write_bytes(b"private" * 1000)
    _, _, port = ftp.pasv()
    # SECURITY: a third party (another loopback address) races the client to the data port.
    thief = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
    assert thief.recv(1) == b""  # closed without data
    thief.close()
    assert eventually(lambda: "Rejected passive data connection from 127.0.0.2" in srv.output())
    # The listener kept waiting for the real client.
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert ftp.cmd("RETR stolen.bin") == "150 Opening data connection"
    assert recv_all(data) == b"private" * 1000
    data.close()
    assert ftp.reply() == "226 Transfer complete"


def test_transfer_without_data_connection(srv):
    (srv.root / "keep.txt").write_bytes(b"precious")
    with RawFTP(srv.ports["ftp"]).login() as c:
        for line in ("LIST", "RETR keep.txt", "STOR keep.txt", "APPE keep.txt"):
            assert c.cmd(line) == "425 Can't open data connection", line
    # The refused upload did not empty the existing file.
    assert (srv.root / "keep.txt").read_bytes() == b"precious"
    assert eventually(lambda: "Failed to establish data connection: client address not set" in srv.output())


def test_list_lines(srv, ftp):
    d = srv.root / "listing"
    (d / "empty").mkdir(parents=True, exist_ok=True)
    (d / "zero.txt").write_bytes(b"")
    with open(d / "huge.bin", "wb") as f:
        f.truncate(123456789)
    (d / "with space ü.txt").write_bytes(b"abc")
    assert ftp.cmd("CWD /listing") == "250 Directory changed successfully"
    first, body, final = ftp.data_command("LIST")
    assert (first, final) == ("150 Opening data connection", "226 Transfer complete")
    lines = body.decode("utf-8").split("\r\n")
    assert lines[-1] == ""
    pattern = r"([d-])rwxr-xr-x 1 user group ( {0,7}\d+) [A-Z][a-z]{2} \d\d \d\d:\d\d (.+)"
    parsed = [re.fullmatch(pattern, line).groups() for line in lines[:-1]]
    assert [p[2] for p in parsed] == ["empty", "huge.bin", "with space ü.txt", "zero.txt"]
    assert parsed[0][0] == "d" and parsed[1][0] == "-"
    assert parsed[1][1] == "123456789" and parsed[3][1] == "       0"
    # An empty directory; option words with and without a path; ".." in the root.
    assert ftp.data_command("LIST empty") == ("150 Opening data connection", b"", "226 Transfer complete")
    assert ftp.data_command("LIST -la") == ("150 Opening data connection", body, "226 Transfer complete")
    assert ftp.data_command("LIST -a -l empty") == ("150 Opening data connection", b"", "226 Transfer complete")
    ftp.cmd("CWD /")
    _, root_listing, _ = ftp.data_command("LIST ..")
    assert b" listing\r\n" in root_listing


@pytest.mark.parametrize("line", ["LIST zero.txt", "LIST missing", "NLST missing/dir", "MLSD zero.txt", "LIST -la missing"])
def test_unlistable_directory_is_refused_before_150(srv, ftp, line):
    d = srv.root / "unlistable"
    d.mkdir(exist_ok=True)
    (d / "zero.txt").write_bytes(b"")
    ftp.cmd("CWD /unlistable")
    ftp.pasv()
    assert ftp.cmd(line) == "550 Failed to list directory"
    assert eventually(lambda: "Failed to list directory:" in srv.output())
    assert ftp.cmd("NOOP") == "200 NOOP ok"


def test_name_and_fact_listings(srv, ftp):
    d = srv.root / "facts"
    (d / "sub").mkdir(parents=True, exist_ok=True)
    (d / "a.txt").write_bytes(b"12345")
    (d / "b.log").write_bytes(b"")
    (d / ".hidden.txt").write_bytes(b"h")
    stamp = 1709647629  # 2024-03-05 14:07:09 UTC
    os.utime(d / "a.txt", (stamp, stamp))
    ftp.cmd("CWD /facts")
    names = {
        "NLST": ".hidden.txt\r\na.txt\r\nb.log\r\nsub\r\n",
        "NLST -a": ".hidden.txt\r\na.txt\r\nb.log\r\nsub\r\n",
        "NLST /facts/sub": "",
        "NLST *.txt": "a.txt\r\n",
        "NLST ../facts/*.log": "../facts/b.log\r\n",
        "NLST nothing*": "",
    }
    for line, expected in names.items():
        assert ftp.data_command(line) == ("150 Opening data connection", expected.encode(), "226 Transfer complete"), line
    ftp.cmd("CWD /")
    assert ftp.data_command("NLST facts")[1] == b"facts/.hidden.txt\r\nfacts/a.txt\r\nfacts/b.log\r\nfacts/sub\r\n"
    first, body, final = ftp.data_command("MLSD facts")
    assert (first, final) == ("150 Opening data connection", "226 Transfer complete")
    lines = body.decode().split("\r\n")
    assert "type=file;size=5;modify=20240305140709;perm=adfrw; a.txt" in lines
    assert any(re.fullmatch(r"type=dir;size=\d+;modify=\d{14};perm=cdeflmp; sub", line) for line in lines)
    assert ftp.cmd("MLST facts/a.txt") == ("250-Listing /facts/a.txt\r\n"
                                           " type=file;size=5;modify=20240305140709;perm=adfrw; /facts/a.txt\r\n250 End")
    assert ftp.cmd("MLST /nothing") == "550 File not found"
    assert ftp.cmd("CWD facts") == "250 Directory changed successfully"
    assert re.fullmatch(r"250-Listing /facts\r\n type=dir;[^ ]+; /facts\r\n250 End", ftp.cmd("MLST"))


def test_opts_mlst_selects_the_facts_that_follow(srv, ftp):
    d = srv.root / "chosen"
    d.mkdir()
    (d / "a.txt").write_bytes(b"12345")
    os.utime(d / "a.txt", (1709647629, 1709647629))  # 2024-03-05 14:07:09 UTC
    ftp.cmd("CWD /chosen")
    # Names in any case and any order; an unknown fact is ignored; no list selects none.
    cases = [("OPTS MLST type;size;", "200 MLST OPTS type;size;", "type=file;size=5;"),
             ("opts mlst Perm;nonsense;MODIFY;", "200 MLST OPTS modify;perm;", "modify=20240305140709;perm=adfrw;"),
             ("OPTS MLST", "200 MLST OPTS", ""),
             ("OPTS MLST type;size;modify;perm;", "200 MLST OPTS type;size;modify;perm;",
              "type=file;size=5;modify=20240305140709;perm=adfrw;")]
    for line, reply, facts in cases:
        assert ftp.cmd(line) == reply, line
        assert ftp.data_command("MLSD")[1] == f"{facts} a.txt\r\n".encode(), line
        assert ftp.cmd("MLST a.txt") == f"250-Listing /chosen/a.txt\r\n {facts} /chosen/a.txt\r\n250 End", line


def readable_within(sock, seconds):
    ready, _, _ = select.select([sock], [], [], seconds)
    return bool(ready)


def test_final_reply_waits_until_client_has_read_the_data(srv, ftp):
    payload = os.urandom(200000)
    (srv.root / "wait-read.bin").write_bytes(payload)
    _, _, port = ftp.pasv()
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert ftp.cmd("RETR wait-read.bin") == "150 Opening data connection"
    # Nothing of the data is read yet: no final reply may come.
    assert not readable_within(ftp.sock, 0.5)
    assert recv_all(data) == payload
    assert not readable_within(ftp.sock, 0.3)
    data.close()
    assert ftp.reply() == "226 Transfer complete"


def send_abor(ftp, telnet):
    if telnet:
        # Interrupt process and synch, the synch's data mark sent urgent, as lftp and ftp(1) do.
        ftp.send(b"\xff\xf4\xff")
        ftp.sock.send(b"\xf2", socket.MSG_OOB)
    ftp.send(b"ABOR\r\n")


@pytest.mark.parametrize("command,telnet", [("RETR", False), ("RETR", True), ("STOR", False)],
                         ids=["retr", "retr-telnet", "stor"])
def test_abor_ends_a_running_transfer(srv, ftp, command, telnet):
    with open(srv.root / "abor-big.bin", "wb") as f:
        f.truncate(512 * 1024 * 1024)
    _, _, port = ftp.pasv()
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert ftp.cmd(f"{command} abor-{command}.bin" if command == "STOR" else "RETR abor-big.bin") == \
        "150 Opening data connection"
    if command == "STOR":
        data.sendall(b"s" * 65536)
    else:
        data.recv(65536)
    # A command sent during the transfer waits for its end; ABOR does not.
    ftp.send("NOOP\r\n")
    send_abor(ftp, telnet)
    assert ftp.reply() == "426 Transfer aborted"
    assert ftp.reply() == "226 Abort successful"
    assert ftp.reply() == "200 NOOP ok"
    data.settimeout(TIMEOUT)
    try:
        while data.recv(1 << 20):
            pass  # the server closed the data connection
    except ConnectionResetError:
        pass
    data.close()
    assert ftp.cmd("ABOR") == "225 No transfer to abort"


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_byte_exact_transfers_with_ftplib(srv, passive):
    payload = os.urandom(5 * 1024 * 1024 + 123)
    name = f"random-{passive}.bin"
    with ftplib_session(srv, passive) as session:
        assert session.storbinary(f"STOR dir-{passive}/{name}", io.BytesIO(payload)).startswith("226")
        assert (srv.root / f"dir-{passive}" / name).read_bytes() == payload
        out = io.BytesIO()
        assert session.retrbinary(f"RETR dir-{passive}/{name}", out.write).startswith("226")
        assert out.getvalue() == payload
        # APPE adds after the old contents; TYPE A copies bytes unchanged.
        assert session.storbinary(f"APPE dir-{passive}/{name}", io.BytesIO(b"tail\n")).startswith("226")
        session.sendcmd("TYPE A")
        out = io.BytesIO()
        session.retrbinary(f"RETR dir-{passive}/{name}", out.write)
        assert out.getvalue() == payload + b"tail\n"
        assert session.storbinary(f"APPE new-appended-{passive}.txt", io.BytesIO(b"x\r\ny\n")).startswith("226")
    assert (srv.root / f"new-appended-{passive}.txt").read_bytes() == b"x\r\ny\n"


def test_rest_cases(srv):
    content = bytes(range(250))
    (srv.root / "rest.bin").write_bytes(content)
    with RawFTP(srv.ports["ftp"]).login() as c:
        assert c.cmd("REST 100") == "350 Resuming at 100"
        assert c.data_command("RETR rest.bin")[1] == content[100:]
        assert c.data_command("RETR rest.bin")[1] == content  # the offset was used up
        assert c.cmd("REST 1000") == "350 Resuming at 1000"
        assert c.data_command("RETR rest.bin") == ("150 Opening data connection", b"", "226 Transfer complete")
        # A failed RETR before the file was opened keeps the offset.
        c.cmd("REST 100")
        assert c.cmd("RETR missing.bin") == "550 File not found"
        assert c.data_command("RETR rest.bin")[1] == content[100:]
        # STOR uses the offset up too.
        c.cmd("REST 100")
        assert c.upload("STOR rest-up.bin", b"new")[1] == "226 Transfer complete"
        assert (srv.root / "rest-up.bin").read_bytes() == b"\0" * 100 + b"new"
        assert c.data_command("RETR rest.bin")[1] == content
    with RawFTP(srv.ports["ftp"]).login() as c:
        # Without PASV or PORT the offset is used up by the failed RETR.
        c.cmd("REST 100")
        assert c.cmd("RETR rest.bin") == "425 Can't open data connection"
        assert c.data_command("RETR rest.bin")[1] == content


@pytest.mark.parametrize("offset", [0, 1, 199, 200])
def test_rest_stor_writes_from_the_offset(srv, offset):
    # The first `offset` bytes stay; what was behind them is replaced by the upload.
    old, new = bytes(range(200)), b"N" * 150
    name = f"rest-stor-{offset}.bin"
    (srv.root / name).write_bytes(old)
    with RawFTP(srv.ports["ftp"]).login() as c:
        assert c.cmd(f"REST {offset}") == f"350 Resuming at {offset}"
        assert c.upload(f"STOR {name}", new) == ("150 Opening data connection", "226 Transfer complete")
        assert (srv.root / name).read_bytes() == old[:offset] + new
        # The offset was used up: the next STOR replaces the whole file.
        assert c.upload(f"STOR {name}", b"whole")[1] == "226 Transfer complete"
    assert (srv.root / name).read_bytes() == b"whole"


def test_upload_edge_cases(srv, ftp):
    assert ftp.upload("STOR deep/new/dirs/empty.txt", b"") == ("150 Opening data connection", "226 Transfer complete")
    assert (srv.root / "deep/new/dirs/empty.txt").read_bytes() == b""
    for line in ("RETR", "STOR", "APPE"):
        assert ftp.cmd(line) == "501 Syntax error in parameters"
    assert ftp.cmd("RETR nothing-here") == "550 File not found"


def test_retr_aborted_by_client_reset(srv, ftp):
    with open(srv.root / "big-abort.bin", "wb") as f:
        f.truncate(256 * 1024 * 1024)
    _, _, port = ftp.pasv()
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert ftp.cmd("RETR big-abort.bin") == "150 Opening data connection"
    data.recv(65536)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()  # reset
    assert ftp.reply() == "426 Transfer aborted"
    assert eventually(lambda: "Failed to transfer file:" in srv.output())
    assert ftp.cmd("NOOP") == "200 NOOP ok"


def test_active_mode_raw(srv, ftp):
    (srv.root / "active.txt").write_bytes(b"active bytes")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    port = listener.getsockname()[1]
    assert ftp.cmd(f"PORT 127,0,0,1,{port // 256},{port % 256}") == "200 PORT command successful"
    ftp.send("RETR active.txt\r\n")
    conn, _ = listener.accept()
    assert ftp.reply() == "150 Opening data connection"
    assert recv_all(conn) == b"active bytes"
    conn.close()
    listener.close()
    assert ftp.reply() == "226 Transfer complete"
    # The target stays; with nobody listening any more the connect fails with 425.
    assert ftp.cmd("RETR active.txt") == "425 Can't open data connection"
    assert eventually(lambda: "failed to connect to client" in srv.output())


@pytest.mark.parametrize("setting", ["abc", "50000 -50100", "1000-2000", "6000-5000", "50000-70000"])
def test_unusable_passive_range_keeps_the_built_in_one(tmp_path, setting):
    server = start_ftp_server(tmp_path / "builtin", ftp={"passive_ports": setting})
    try:
        with RawFTP(server.ports["ftp"]).login() as c:
            assert 30000 <= announced_port(c.cmd("PASV")) <= 30010
    finally:
        server.stop()


def test_single_port_range(tmp_path):
    server = server_with_range(tmp_path, 1, "single")
    try:
        first, _ = server.ports["pasv"]
        with RawFTP(server.ports["ftp"]).login() as c:
            assert [announced_port(c.cmd("PASV")) for _ in range(3)] == [first] * 3
    finally:
        server.stop()


@pytest.mark.parametrize("command", ["STOR", "APPE"])
def test_upload_aborted_by_client_reset_keeps_what_arrived(srv, ftp, command):
    _, _, port = ftp.pasv()
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert ftp.cmd(f"{command} reset-{command}.bin") == "150 Opening data connection"
    data.sendall(b"z" * 100000)
    target = srv.root / f"reset-{command}.bin"
    # A new upload has no name before it ends; what counts is that the bytes have arrived.
    assert eventually(lambda: upload_bytes_held(srv) == 100000)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()  # reset
    assert ftp.reply() == "426 Transfer aborted"
    assert eventually(lambda: "Failed to receive file:" in srv.output())
    assert target.read_bytes() == b"z" * 100000


def test_sessions_transfer_at_once_while_another_idles(srv):
    import concurrent.futures
    payloads = {i: os.urandom(2 * 1024 * 1024 + i) for i in range(3)}

    def round_trip(i):
        with ftplib_session(srv, passive=i % 2 == 0) as session:
            session.storbinary(f"STOR together-{i}.bin", io.BytesIO(payloads[i]))
            out = io.BytesIO()
            session.retrbinary(f"RETR together-{i}.bin", out.write)
            return out.getvalue() == payloads[i]

    with RawFTP(srv.ports["ftp"]).login() as idle:
        idle.cmd("CWD /")
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            assert all(pool.map(round_trip, payloads, timeout=60))
        assert idle.cmd("NOOP") == "200 NOOP ok"
