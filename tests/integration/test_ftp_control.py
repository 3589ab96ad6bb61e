"""FTP control channel against the real binary: greeting, login, the command table, framing,
navigation, information commands, the idle time-out and the connection limit."""
import socket
import time

import pytest

from conftest import eventually
from ftp_client import RawFTP, start_ftp_server, TIMEOUT

FEAT = ("211-Features:\r\n PASV\r\n PORT\r\n EPSV\r\n EPRT\r\n SIZE\r\n MDTM\r\n MFMT\r\n"
        " MLST type*;size*;modify*;perm*;\r\n REST STREAM\r\n APPE\r\n RNFR\r\n RNTO\r\n UTF8\r\n TVFS\r\n211 End")


@pytest.fixture
def ftp(ftp_raw):
    """These tests read the greeting and log in themselves."""
    return ftp_raw


def test_greeting_and_login_log(srv, ftp):
    assert ftp.welcome() == "220 Welcome to Tolvane Server"
    assert ftp.cmd("user admin") == "331 Password required"
    assert ftp.cmd("PASS secret") == "230 User logged in"
    out = eventually(lambda: "User admin authenticated" in srv.output() and srv.output())
    assert "Received command: user admin" in out
    assert "Received command: PASS\n" in out
    assert "secret" not in out


def test_replies_before_login(ftp):
    ftp.welcome()
    cases = {
        "PWD": "530 Not logged in",
        "TYPE I": "530 Not logged in",
        "CWD /": "530 Not logged in",
        "CDUP": "530 Not logged in",
        "LIST": "530 Not logged in",
        "RETR x": "530 Not logged in",
        "STAT": "530 Not logged in",
        "SITE HELP": "530 Not logged in",
        "SITE CHMOD 644 x": "530 Not logged in",
        "MFMT 20240305130709 x": "530 Not logged in",
        "OPTS UTF8 ON": "530 Not logged in",
        "PASV": "530 Not logged in",
        "SYST": "215 Windows NT",
        "NOOP": "200 NOOP ok",
        "NLST": "530 Not logged in",
        "EPSV": "530 Not logged in",
        "MLST": "530 Not logged in",
        "ABOR": "530 Not logged in",
        "XPWD": "502 Command not implemented",
        "USER": "501 Syntax error in parameters",
        "PASS x": "503 Login with USER first",
    }
    for line, expected in cases.items():
        assert ftp.cmd(line) == expected, line
    assert ftp.cmd("FEAT") == FEAT


def test_failed_login_and_relogin(srv, ftp):
    ftp.welcome()
    ftp.cmd("USER admin")
    assert ftp.cmd("PASS") == "530 Invalid username or password"
    assert ftp.cmd("PASS wrong") == "530 Invalid username or password"
    assert eventually(lambda: "Authentication failed for user: admin" in srv.output())
    assert ftp.cmd("PASS secret") == "230 User logged in"
    # A wrong PASS while logged in keeps the session logged in.
    assert ftp.cmd("PASS wrong") == "530 Invalid username or password"
    assert ftp.cmd("PWD") == '257 "/" is the current directory'
    # USER logs out at once.
    assert ftp.cmd("USER alice") == "331 Password required"
    assert ftp.cmd("PWD") == "530 Not logged in"


def test_table_after_login(ftp):
    ftp.login()
    cases = {
        "SYST": "215 Windows NT",
        "STRU f": "200 OK",
        "STRU R": "504 Structure not supported",
        "STRU": "504 Structure not supported",
        "MODE s": "200 OK",
        "MODE B": "504 Mode not supported",
        "TYPE i": "200 Type set to I",
        "TYPE A": "200 Type set to A",
        "TYPE E": "504 Type not supported",
        "TYPE A N": "504 Type not supported",
        "SMNT x": "502 Command not implemented",
        "ACCT x": "502 Command not implemented",
        "ALLO 10": "202 Command not implemented, but OK",
        "NLST": "425 Can't open data connection",
        "ABOR": "225 No transfer to abort",
        "XPWD": "502 Command not implemented",
        "USER\tadmin": "502 Command not implemented",
        "OPTS utf8 on": "200 OK, UTF-8 enabled",
        "OPTS MLST type": "200 MLST OPTS type;",
        "OPTS MODE Z": "504 Option not supported",
        "OPTS": "501 Syntax error in parameters",
        "SITE help": "214-SITE commands:\r\n CHMOD\r\n214 End",
        "SITE UTIME x": "502 Command not implemented",
        "SITE": "501 Syntax error in parameters",
        "STAT anything": "213 Status ok",
        "REST 0": "350 Resuming at 0",
        "REST -1": "501 Syntax error in parameters (offset must be >= 0)",
        "REST abc": "501 Syntax error in parameters (offset must be >= 0)",
        "REST": "501 Syntax error in parameters (offset must be >= 0)",
        "RNTO x": "503 Bad sequence of commands (RNFR required first)",
    }
    for line, expected in cases.items():
        assert ftp.cmd(line) == expected, line


# Words a client may send; HELP must list exactly those the server answers.
CANDIDATES = ("USER PASS ACCT CWD CDUP SMNT REIN PORT PASV TYPE STRU MODE RETR STOR STOU APPE ALLO REST RNFR RNTO"
              " ABOR DELE RMD MKD PWD LIST NLST SITE SYST STAT HELP NOOP FEAT OPTS AUTH PBSZ PROT CCC EPRT EPSV MLST"
              " MLSD SIZE MDTM MFMT XPWD XCWD XMKD LANG HOST CLNT").split()


def test_help_lists_every_command_served(ftp):
    ftp.welcome()
    lines = ftp.cmd("HELP").split("\r\n")
    assert lines[0] == "214-Commands:" and lines[-1] == "214 End"
    assert lines[1] == " USER        - Specify user name"
    assert " MLSD        - List directory facts" in lines
    assert " MFMT        - Set file modification time" in lines
    assert " QUIT        - Quit" in lines
    assert all(line[13:15] == "- " for line in lines[1:-1])
    listed = [line.split()[0] for line in lines[1:-1]]
    assert len(listed) == len(set(listed))
    # Before login every known command is refused with 530 or answered; only unknown ones get 502.
    served = {word for word in CANDIDATES if ftp.cmd(word) != "502 Command not implemented"}
    assert set(listed) == served | {"QUIT"}
    assert "AUTH" not in served  # this server offers no TLS


def test_stat_counts_connections_and_uptime(srv, ftp):
    ftp.login()
    with RawFTP(srv.ports["ftp"]) as other:
        other.welcome()
        lines = ftp.cmd("STAT").split("\r\n")
        assert lines[0] == "211-Status:" and lines[-1] == "211 End"
        count = int(lines[1].split(": ")[1])
        assert lines[1].startswith(" Connected users: ") and count >= 2
        assert lines[2].startswith(" Uptime: ") and lines[2].endswith("s")
    # The other session has gone: the count falls.
    assert eventually(lambda: int(ftp.cmd("STAT").split("\r\n")[1].split(": ")[1]) == count - 1)


def test_framing_pipelining_blank_lines_and_bare_lf(ftp):
    ftp.welcome()
    ftp.send(b"USER admin\r\nPASS secret\r\nPWD\r\n")
    assert ftp.reply() == "331 Password required"
    assert ftp.reply() == "230 User logged in"
    assert ftp.reply() == '257 "/" is the current directory'
    # Blank lines get no reply at all; LF alone ends a line.
    ftp.send(b"\r\n   \r\n\t\nNOOP\n")
    assert ftp.reply() == "200 NOOP ok"


def test_long_line_is_refused_and_session_goes_on(srv, ftp):
    ftp.login()
    # Nothing of the long line runs: it would otherwise create a directory.
    ftp.send(b"MKD longline" + b"x" * 20000 + b"\r\nNOOP\r\n")
    assert ftp.reply() == "500 Command line too long"
    assert ftp.reply() == "200 NOOP ok"
    assert not any(p.name.startswith("longline") for p in srv.root.iterdir())
    # A line of exactly the bound is still executed.
    name = "b" * (8192 - len("MKD "))
    reply = ftp.cmd("MKD " + name)
    assert reply.startswith("257") or reply == "550 Cannot create directory"


def test_path_table_through_cwd(srv, ftp):
    for d in ["a/b", "a/x/y", "a/My Files", "a/...", "sub/inner", "a/c"]:
        (srv.root / d).mkdir(parents=True, exist_ok=True)
    (srv.root / "file.txt").write_text("x")
    ftp.login()
    cases = [
        ("/", "a", "/a"), ("/a/b", "../c", "/a/c"), ("/a/b", "../../../..", "/"), ("/a", "./x//y/", "/a/x/y"),
        ("/a", "My Files", "/a/My Files"), ("/a", "...", "/a/..."), ("/", "sub\\inner", "/sub/inner"),
        ("/", "sub/inner", "/sub/inner"), ("/a", "/sub//inner/", "/sub/inner"), ("/a/b", "..\\..\\a", "/a"),
    ]
    for start, arg, result in cases:
        assert ftp.cmd(f"CWD {start}") == "250 Directory changed successfully"
        assert ftp.cmd(f"CWD {arg}") == "250 Directory changed successfully", (start, arg)
        assert ftp.cmd("PWD") == f'257 "{result}" is the current directory', (start, arg)
    assert ftp.cmd("CWD /a") == "250 Directory changed successfully"
    assert ftp.cmd("CWD \\b") == "250 Directory changed successfully"  # not absolute
    assert ftp.cmd("PWD") == '257 "/a/b" is the current directory'
    assert ftp.cmd("CWD") == "501 Syntax error in parameters"
    assert ftp.cmd("CWD /file.txt") == "550 Not a directory"
    assert ftp.cmd("CWD /missing") == "550 Directory not found"
    assert eventually(lambda: "Failed to check directory:" in srv.output())
    assert ftp.cmd("CDUP ignored") == "250 Directory changed to parent"
    assert ftp.cmd("PWD") == '257 "/a" is the current directory'
    assert ftp.cmd("CWD /") == "250 Directory changed successfully"
    assert ftp.cmd("CDUP") == "250 Directory changed to parent"
    assert ftp.cmd("CWD ..") == "250 Directory changed successfully"
    assert ftp.cmd("PWD") == '257 "/" is the current directory'


def test_rein_and_quit(ftp):
    ftp.login()
    ftp.cmd("CWD /")
    assert ftp.cmd("REIN") == "220 Service ready for new user"
    assert ftp.cmd("PWD") == "530 Not logged in"
    ftp.login()
    assert ftp.cmd("PWD") == '257 "/" is the current directory'
    assert ftp.cmd("QUIT now") == "221 Goodbye"
    assert ftp.closed_by_server()


def test_client_that_leaves_at_once_is_unregistered(srv):
    for _ in range(5):
        s = socket.create_connection(("127.0.0.1", srv.ports["ftp"]), timeout=TIMEOUT)
        s.close()
    with RawFTP(srv.ports["ftp"]) as ftp:
        ftp.login()
        assert eventually(lambda: ftp.cmd("STAT").split("\r\n")[1] == " Connected users: 1")


def test_idle_timeout(tmp_path):
    server = start_ftp_server(tmp_path / "idle", timeout=2)
    try:
        with RawFTP(server.ports["ftp"]) as idle, RawFTP(server.ports["ftp"]) as busy:
            idle.welcome()
            busy.login()
            # NOOP every second keeps a session alive past the time-out; idling ends it.
            for _ in range(3):
                time.sleep(1.0)  # the passing of time is what is tested here
                assert busy.cmd("NOOP") == "200 NOOP ok"
            assert idle.closed_by_server(timeout=5.0)
            assert busy.cmd("NOOP") == "200 NOOP ok"
        assert eventually(lambda: "Client disconnected: read tcp: i/o timeout" in server.output())
    finally:
        server.stop()


def test_connection_limit(tmp_path):
    server = start_ftp_server(tmp_path / "limit", max_connections=2)
    try:
        first, second = RawFTP(server.ports["ftp"]), RawFTP(server.ports["ftp"])
        assert first.welcome().startswith("220") and second.welcome().startswith("220")
        # One more is told so and closed, not left waiting unanswered.
        with RawFTP(server.ports["ftp"]) as third:
            assert third.reply() == "421 Too many connections"
            assert third.closed_by_server()
        assert eventually(lambda: "Max connections reached: 2/2" in server.output())
        assert first.cmd("QUIT") == "221 Goodbye"
        first.close()
        # A place is free again once a session has ended.
        def greeted():
            with RawFTP(server.ports["ftp"]) as again:
                return again.welcome() == "220 Welcome to Tolvane Server"
        assert eventually(greeted)
        second.close()
    finally:
        server.stop()


def test_start_failure_when_port_is_taken(tmp_path):
    from conftest import make_ports
    from ftp_client import ftp_server
    blocker = socket.socket(socket.AF_INET6)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", 0))
    blocker.listen(1)
    try:
        ports = make_ports()
        ports["ftp"] = blocker.getsockname()[1]
        server = ftp_server(tmp_path / "taken", ports=ports)
        out = server.start().output()
        try:
            assert (f"Failed to start FTP server: failed to start FTP server: listen tcp :{ports['ftp']}: "
                    "address already in use") in out
            assert "0 server(s) started successfully" in out
        finally:
            server.stop()
    finally:
        blocker.close()


def sanitized_binary():
    from conftest import BINARY
    return BINARY.exists() and b"__ubsan_handle_dynamic_type_cache_miss" in BINARY.read_bytes()


# UBSan's type checks need a free descriptor of their own (they probe memory through a pipe),
# so a sanitized build cannot run out of descriptors without reporting false errors.
@pytest.mark.skipif(sanitized_binary(), reason="needs a build without sanitizers")
def test_running_out_of_descriptors_neither_spins_nor_stops_the_server(tmp_path):
    import resource
    from conftest import Server, default_config, make_ports
    from ftp_client import ftp_only
    ports = make_ports()
    sections = default_config(ports)
    ftp_only(sections, max_connections=1000)
    sections["logging"]["level"] = "info"
    server = Server(tmp_path / "fds", sections=sections, ports=ports)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))  # inherited by the server only
    try:
        server.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    clients = []
    try:
        for _ in range(80):
            clients.append(socket.create_connection(("127.0.0.1", ports["ftp"]), timeout=TIMEOUT))
        assert eventually(lambda: "Failed to accept connection:" in server.output())
        time.sleep(1.0)  # a spinning accept loop would log thousands of lines meanwhile
        assert server.output().count("Failed to accept connection:") < 50
        for c in clients:
            c.close()
        clients = []
        with RawFTP(ports["ftp"]) as ftp:
            assert eventually(lambda: ftp.login() and True, timeout=TIMEOUT)
    finally:
        for c in clients:
            c.close()
        server.stop()
