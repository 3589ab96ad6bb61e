"""Failed logins: one budget per client address across FTP, SFTP and web, and the FTP control
connection closed after a few failed PASS.

127.0.0.1 plays the attacker; a client bound to 127.0.0.2 plays a user elsewhere. The servers
run with a small budget and one-second waits so each test takes seconds."""
import http.client
import json
import socket
import threading
import time

import paramiko
import pytest

from ftp_client import RawFTP, ftp_attempt
from sftp_client import wait_sftp_ready

ATTACKER, OTHER = "127.0.0.1", "127.0.0.2"
GOOD, BAD = "secret", "wrong"
DELAY = 1.0
FAST = 0.8  # an attempt that is not slowed answers well within this
TIMEOUT = 15.0


def throttled(sections, **login):
    sections["login"] = {"max_failures": 2, "failure_window": 60, "delay": 1, "max_delay": 1,
                         "forget_after": 600, **login}


def sftp_attempt(server, password, source):
    sock = socket.create_connection(("127.0.0.1", server.ports["sftp"]), timeout=TIMEOUT,
                                    source_address=(source, 0))
    t = paramiko.Transport(sock)
    try:
        t.banner_timeout = t.auth_timeout = TIMEOUT
        t.start_client(timeout=TIMEOUT)
        started = time.monotonic()
        try:
            t.auth_password("admin", password)
            ok = True
        except paramiko.AuthenticationException:
            ok = False
        return ok, time.monotonic() - started
    finally:
        t.close()


def web_attempt(server, password, source):
    conn = http.client.HTTPConnection("127.0.0.1", server.ports["web"], timeout=TIMEOUT,
                                      source_address=(source, 0))
    try:
        body = json.dumps({"username": "admin", "password": password})
        started = time.monotonic()
        conn.request("POST", "/api/login", body=body, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        answer = json.loads(resp.read())
        took = time.monotonic() - started
        if resp.status == 401:
            assert answer == {"error": "用户名或密码错误"}
        return resp.status == 200, took
    finally:
        conn.close()


ATTEMPTS = {"ftp": ftp_attempt, "sftp": sftp_attempt, "web": web_attempt}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    from conftest import Server, default_config, make_ports
    ports = make_ports()
    sections = default_config(ports)
    throttled(sections)
    srv = Server(tmp_path_factory.mktemp("throttle"), sections=sections, ports=ports).start()
    wait_sftp_ready(srv)
    yield srv
    srv.stop()


def settle(server):
    """Starts the attacker afresh: a success resets its budget (after whatever wait is due)."""
    assert web_attempt(server, GOOD, ATTACKER)[0]


@pytest.mark.parametrize("protocol", ["ftp", "sftp", "web"])
def test_attacker_slowed_while_another_address_logs_in_at_once(server, protocol):
    attempt = ATTEMPTS[protocol]
    settle(server)
    for _ in range(2):
        ok, took = attempt(server, BAD, ATTACKER)
        assert not ok and took < FAST, "within the budget no attempt waits"

    # Over the budget: each attempt waits its turn, while a user elsewhere gets in at once.
    slowed = {}
    attacker = threading.Thread(target=lambda: slowed.update(result=attempt(server, BAD, ATTACKER)))
    attacker.start()
    time.sleep(0.2)  # a head start, so the attempts overlap; neither result depends on it
    ok, took = attempt(server, GOOD, OTHER)
    assert ok and took < FAST
    attacker.join(TIMEOUT)
    assert not attacker.is_alive()
    ok, took = slowed["result"]
    assert not ok and took >= DELAY * 0.9

    # The right password from the slowed address waits its turn too, then starts it afresh.
    ok, took = attempt(server, GOOD, ATTACKER)
    assert ok and took >= DELAY * 0.9
    ok, took = attempt(server, BAD, ATTACKER)
    assert not ok and took < FAST


def test_one_budget_across_protocols(server):
    settle(server)
    assert not ftp_attempt(server, BAD, ATTACKER)[0]
    assert not web_attempt(server, BAD, ATTACKER)[0]
    ok, took = sftp_attempt(server, BAD, ATTACKER)
    assert not ok and took >= DELAY * 0.9


def test_parallel_attempts_take_turns(server):
    """Many connections at once do not multiply the attacker's rate: one check per delay."""
    settle(server)
    for _ in range(2):
        web_attempt(server, BAD, ATTACKER)
    results = []
    threads = [threading.Thread(target=lambda: results.append(web_attempt(server, BAD, ATTACKER)))
               for _ in range(3)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    took = time.monotonic() - started
    assert len(results) == 3 and not any(ok for ok, _ in results)
    # With a longest wait of one delay, one attempt gets the turn and the others are refused
    # unchecked at its end: none answers before the delay.
    assert min(t for _, t in results) >= DELAY * 0.9 and took < DELAY + 2 * FAST


CLOSE_CASES = [
    # PASS arguments in order, the replies expected, whether the connection is then closed
    (["x", "y", "z"], ["530 Invalid username or password"] * 3, True),
    (["x", "y", GOOD], ["530 Invalid username or password"] * 2 + ["230 User logged in"], False),
    (["x", None, "y", "z"], ["530 Invalid username or password"] * 3, True),  # USER again counts on
    (["x", "y", GOOD, "a", "b"], ["530 Invalid username or password"] * 2 + ["230 User logged in"] +
     ["530 Invalid username or password"] * 2, False),  # a login starts the count afresh
]


@pytest.mark.parametrize("passwords,replies,closed", CLOSE_CASES)
def test_ftp_closes_after_three_failed_pass(make_server, passwords, replies, closed):
    def edit(sections):
        throttled(sections, max_failures=0, ftp_max_failures=3)
        sections["sftp"]["enable"] = sections["web"]["enable"] = "false"

    srv = make_server(edit=edit).start()
    ftp = RawFTP(srv.ports["ftp"])
    try:
        ftp.welcome()
        assert ftp.cmd("USER admin") == "331 Password required"
        got = []
        for password in passwords:
            if password is None:
                assert ftp.cmd("USER admin") == "331 Password required"
                continue
            got.append(ftp.cmd(f"PASS {password}"))
        assert got == replies
        if closed:
            with pytest.raises(EOFError):
                ftp.line()
        else:
            assert ftp.cmd("NOOP").startswith("200")
    finally:
        ftp.sock.close()
