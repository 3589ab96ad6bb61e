"""Two instances on one tree share web sessions and failed-login counts through a real
redis-server of the module's own (loopback, a free port, no persistence but the dump a clean
shutdown writes into its scratch directory).

127.0.0.1 plays the attacker; a client bound to 127.0.0.2 plays a user elsewhere."""
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Server, default_config, eventually, free_port, make_ports
from ftp_client import ftp_attempt
from web_client import WebClient

pytestmark = pytest.mark.skipif(shutil.which("redis-server") is None, reason="redis-server is not installed")

PASSWORD = "redis-pw-7f3a"
ATTACKER, OTHER = "127.0.0.1", "127.0.0.2"
DELAY = 1.0
FAST = 0.8  # an attempt that is not slowed answers well within this
UNAVAILABLE = {"error": "会话服务暂时不可用，请稍后重试"}
GONE = {"error": "会话已过期，请重新登录"}


class Redis:
    """One redis-server process; stopped cleanly it saves its data, started again it loads it."""

    def __init__(self, workdir):
        self.dir = workdir
        self.port = free_port()
        self.proc = None

    def start(self):
        log = open(self.dir / "redis.log", "ab")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(self.dir), "--requirepass", PASSWORD],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        assert eventually(lambda: self.cli("PING") == "PONG"), "redis-server did not start"
        return self

    def cli(self, *words):
        done = subprocess.run(["redis-cli", "-p", str(self.port), "-a", PASSWORD, "--no-auth-warning", *words],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip()

    def stop(self):
        """Saves and ends, the way an operator restarts Redis."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.cli("SHUTDOWN", "SAVE")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    server = Redis(tmp_path_factory.mktemp("redis")).start()
    yield server
    if server.proc.poll() is None:
        server.proc.send_signal(signal.SIGCONT)  # in case a test left it paused
    server.stop()


@pytest.fixture(scope="module")
def pair(tmp_path_factory, redis):
    """Instances A and B on one root, both keeping their state in the module's Redis."""
    base = tmp_path_factory.mktemp("pair")
    root = base / "root"
    root.mkdir()
    (root / "shared.txt").write_text("one tree")
    servers = []
    for name in ("a", "b"):
        ports = make_ports()
        sections = default_config(ports)
        sections["server"]["root_dir"] = str(root)
        sections["sftp"]["enable"] = "false"
        sections["login"] = {"max_failures": 5, "failure_window": 60, "delay": 1, "max_delay": 1,
                             "forget_after": 600, "ftp_max_failures": 0}
        sections["state"] = {"store": f"redis://:{PASSWORD}@127.0.0.1:{redis.port}/3"}
        servers.append(Server(base / name, sections=sections, ports=ports).start())
    yield servers
    for server in servers:
        server.stop()


def web(server, session=None):
    return WebClient(server.ports["web"], session=session)



def web_attempt(server, password):
    started = time.monotonic()
    ans = web(server).post_json("/api/login", {"username": "admin", "password": password})
    return ans.status == 200, time.monotonic() - started


def test_a_session_made_on_one_instance_works_on_the_other(pair):
    a, b = pair
    client = web(a)
    client.login()
    listed = web(b, client.session).get("/api/list")
    assert listed.status == 200, listed
    assert "shared.txt" in listed.body.decode()
    # Renewed on B, the session stays good on A too.
    assert web(a, client.session).get("/api/list").status == 200


def test_logout_through_one_instance_ends_the_session_on_the_other_within_a_second(pair):
    a, b = pair
    client = web(a)
    client.login()
    assert web(a, client.session).get("/api/list").status == 200  # A has just confirmed it
    assert web(b, client.session).post_json("/api/logout", {}).status == 200
    ended = time.monotonic()
    assert eventually(lambda: web(a, client.session).get("/api/list").json == GONE, timeout=1.0)
    assert time.monotonic() - ended < 1.0


def test_failed_logins_count_across_instances(pair):
    a, b = pair
    for _ in range(4):
        ok, took = ftp_attempt(a, "wrong", ATTACKER)
        assert not ok and took < FAST
    ok, took = web_attempt(b, "wrong")
    assert not ok and took < FAST, "the fifth failure is still within the budget"
    # The budget is spent across both instances: the sixth attempt waits its turn.
    ok, took = web_attempt(b, "wrong")
    assert not ok and took >= DELAY * 0.9
    ok, took = ftp_attempt(a, "wrong", ATTACKER)
    assert not ok and took >= DELAY * 0.9
    # Another address is never slowed.
    ok, took = ftp_attempt(a, "secret", OTHER)
    assert ok and took < FAST
    # The attacker's success (after its turn) starts it afresh everywhere.
    assert ftp_attempt(b, "secret", ATTACKER)[0]
    ok, took = web_attempt(a, "secret")
    assert ok and took < FAST


def test_redis_away_web_answers_503_ftp_goes_on_and_sessions_return_with_it(pair, redis):
    a, b = pair
    client = web(a)
    client.login()
    redis.stop()

    # Neither a 401 nor a new session while the store cannot be asked.
    assert eventually(lambda: web(a, client.session).get("/api/list").json == UNAVAILABLE, timeout=5.0)
    for server in (a, b):
        ans = web(server, client.session).get("/api/list")
        assert (ans.status, ans.json) == (503, UNAVAILABLE)
        ans = web(server).post_json("/api/login", {"username": "admin", "password": "secret"})
        assert (ans.status, ans.json) == (503, UNAVAILABLE)
        assert ans.header("Set-Cookie") is None
    # Wrong passwords are still refused as such, and FTP logins go on, throttled locally.
    assert web(b).post_json("/api/login", {"username": "admin", "password": "wrong"}).status == 401
    ok, took = ftp_attempt(a, "secret", OTHER)
    assert ok and took < FAST

    # One warning while it lasts, never the password.
    for server in (a, b):
        warned = eventually(lambda: "Shared state store redis://127.0.0.1:" in server.log_file())
        assert warned, server.log_file()
        assert server.log_file().count("unreachable") == 1
        assert PASSWORD not in server.log_file() + server.output()

    redis.start()
    # Back by itself (each instance at its next try to connect): the session from before is
    # good again on both.
    for server in (a, b):
        assert eventually(lambda: web(server, client.session).get("/api/list").status == 200, timeout=10.0)
    assert eventually(lambda: "reachable again" in a.log_file())


def test_a_hung_redis_cannot_hold_requests(pair, redis):
    a, _ = pair
    client = web(a)
    client.login()
    redis.proc.send_signal(signal.SIGSTOP)
    try:
        time.sleep(0.6)  # past the time a confirmed session is taken on trust
        started = time.monotonic()
        ans = web(a, client.session).get("/api/list")
        assert (ans.status, ans.json) == (503, UNAVAILABLE)
        assert time.monotonic() - started < 5.0
        ok, took = ftp_attempt(a, "secret", OTHER)
        assert ok and took < 5.0
    finally:
        redis.proc.send_signal(signal.SIGCONT)
    assert eventually(lambda: web(a, client.session).get("/api/list").status == 200, timeout=10.0)


def test_a_malformed_store_refuses_the_start(tmp_path):
    ports = make_ports()
    sections = default_config(ports)
    sections["state"] = {"store": f"redis://:{PASSWORD}@127.0.0.1"}
    code, out = Server(tmp_path / "bad", sections=sections, ports=ports).run_to_exit()
    assert code == 1
    assert ("Config validation failed: invalid state store: the port is missing "
            "(memory or redis://[:password@]host:port[/db])") in out
    assert PASSWORD not in out
