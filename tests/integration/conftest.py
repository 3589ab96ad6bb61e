"""Harness for tests against the real binary.

Each server runs from a scratch directory holding a copy of the executable and a config.ini
written beside it, with free loopback ports, and is stopped with SIGINT.
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TOLVANE_BINARY", REPO / "build" / "tolvane-server"))
START_TIMEOUT = 15.0


def _ephemeral_floor():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports for servers under test come from below the kernel's ephemeral range: there it picks
# the source ports of outgoing connections, so a port found free in it may be taken by any
# client a moment later. They are handed out one after another from a random start, so no
# two servers of one run are given the same port.
_PORT_FLOOR = 10000
_PORT_CEILING = max(_PORT_FLOOR + 1000, min(_ephemeral_floor(), 32768))
_next_port = random.randrange(_PORT_FLOOR, _PORT_CEILING)


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port_range(count):
    """A run of `count` consecutive ports that are free right now."""
    global _next_port
    for _ in range(_PORT_CEILING - _PORT_FLOOR):
        if _next_port + count > _PORT_CEILING:
            _next_port = _PORT_FLOOR
        start = _next_port
        _next_port += count
        if all(_bindable(p) for p in range(start, start + count)):
            return start, start + count - 1
    raise RuntimeError("no free port range")


def free_port():
    return free_port_range(1)[0]


def default_config(ports):
    """The config sections as a dict of dicts; tests change entries before writing."""
    return {
        "server": {
            "ftp_port": ports["ftp"],
            "sftp_port": ports["sftp"],
            "web_port": ports["web"],
            "root_dir": "./data",
            "max_connections": 100,
            "timeout": 300,
        },
        "ftp": {"enable": "true", "passive_ports": f"{ports['pasv'][0]}-{ports['pasv'][1]}",
                "welcome_message": "Welcome to Tolvane Server"},
        "sftp": {"enable": "true", "host_key_file": "./keys/host_key"},
        "web": {"enable": "true", "session_timeout": 3600, "upload_max_size": 104857600},
        "users": {"admin": "secret", "alice": "wonderland"},
        "logging": {"level": "info", "file": "./logs/server.log"},
        # Every test client comes from 127.0.0.1, so failed logins of one test would slow the
        # next; the throttle's own tests set their numbers.
        "login": {"max_failures": 0},
    }


def eventually(condition, timeout=10.0, step=0.02):
    """Asks the condition until its answer is true or the time is up, and returns its last
    answer: the one wait for a state that comes about on its own (a log line, a file, a port
    that serves again)."""
    deadline = time.monotonic() + timeout
    while True:
        answer = condition()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(step)


def render_config(sections):
    lines = []
    for name, keys in sections.items():
        lines.append(f"[{name}]")
        for key, value in keys.items():
            lines.append(f"{key} = {value}")
        lines.append("")
    return "\n".join(lines)


class Server:
    """One running (or finished) server process in its own scratch directory."""

    def __init__(self, workdir, config_text=None, sections=None, ports=None):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ports = ports or {}
        self.sections = sections
        self.binary = self.dir / "tolvane-server"
        shutil.copy2(BINARY, self.binary)
        if config_text is None and sections is not None:
            config_text = render_config(sections)
        if config_text is not None:
            (self.dir / "config.ini").write_text(config_text, encoding="utf-8")
        self.proc = None
        self._out = None

    # -- lifecycle ---------------------------------------------------------------------
    def start(self, wait_for="server(s) started successfully", asan_options="", args=(), cwd=None):
        """Starts the binary with `args`, in `cwd` (default: its directory); `asan_options` are
        added to the sanitizer's options."""
        self._out = open(self.dir / "stdout.txt", "wb")
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if asan_options:
            env["ASAN_OPTIONS"] += ":" + asan_options
        self.proc = subprocess.Popen([str(self.binary), *args], cwd=cwd or self.dir, stdout=self._out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        if wait_for:
            self.wait_for_output(wait_for)
        return self

    def run_to_exit(self, timeout=START_TIMEOUT):
        """Runs the binary expecting it to end by itself; returns (exit code, output)."""
        self.start(wait_for=None)
        code = self.proc.wait(timeout=timeout)
        return code, self.output()

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._out.close()

    # -- output ------------------------------------------------------------------------
    def output(self):
        path = self.dir / "stdout.txt"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def log_file(self):
        path = self.dir / "logs" / "server.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def wait_for_output(self, pattern, timeout=START_TIMEOUT):
        """Waits until standard output contains the text (or matches a compiled regex)."""
        def seen():
            out = self.output()
            if (pattern.search(out) if isinstance(pattern, re.Pattern) else pattern in out):
                return out
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode} before {pattern!r}:\n{out}")
            return None
        out = eventually(seen, timeout)
        if out is None:
            raise AssertionError(f"timed out waiting for {pattern!r}:\n{self.output()}")
        return out

    @property
    def root(self):
        return self.dir / "data"


def upload_bytes_held(server):
    """The size of the largest file under the root that the server process holds open, named
    or not yet named: how far an upload in progress has got."""
    fd_dir = f"/proc/{server.proc.pid}/fd"
    largest = 0
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(f"{fd_dir}/{fd}").startswith(str(server.root) + "/"):
                largest = max(largest, os.stat(f"{fd_dir}/{fd}").st_size)
        except OSError:
            continue
    return largest


def make_ports():
    return {"ftp": free_port(), "sftp": free_port(), "web": free_port(), "pasv": free_port_range(10)}


@pytest.fixture
def make_server(tmp_path):
    """Factory: make_server(edit=lambda sections: ...) builds a server with the default
    config changed by `edit`; call .start() on it. Every server is stopped at teardown."""
    made = []

    def factory(edit=None, config_text=None, name="srv"):
        ports = make_ports()
        sections = default_config(ports)
        if edit:
            edit(sections)
        server = Server(tmp_path / f"{name}{len(made)}", config_text=config_text,
                        sections=None if config_text is not None else sections, ports=ports)
        made.append(server)
        return server

    yield factory
    for server in made:
        server.stop()


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory):
    """One server with every protocol enabled, shared by the tests of a module that do not
    need a special configuration."""
    ports = make_ports()
    server = Server(tmp_path_factory.mktemp("shared"), sections=default_config(ports), ports=ports)
    server.start()
    yield server
    server.stop()


# -- FTP alone on a server of the module's own ----------------------------------------------
@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    """A server with FTP alone, shared by the tests of a module (a module that needs other
    settings defines its own `srv`)."""
    from ftp_client import start_ftp_server
    server = start_ftp_server(tmp_path_factory.mktemp("ftp"))
    yield server
    server.stop()


@pytest.fixture
def ftp_raw(srv):
    """A control connection to the module's FTP server, its greeting not read yet."""
    from ftp_client import RawFTP
    client = RawFTP(srv.ports["ftp"])
    yield client
    client.close()


@pytest.fixture
def ftp(ftp_raw):
    """A control connection to the module's FTP server, logged in."""
    return ftp_raw.login()


# -- the web API on the shared server --------------------------------------------------------
@pytest.fixture(scope="module")
def web(shared_server):
    return shared_server


@pytest.fixture
def c(web):
    """A web client logged in to the shared server."""
    from web_client import WebClient
    client = WebClient(web.ports["web"])
    client.login()
    return client


@pytest.fixture
def area(web):
    """A fresh directory under the published root; returns (virtual path, host path)."""
    name = "t-" + uuid.uuid4().hex[:8]
    host = web.root / name
    host.mkdir(parents=True)
    return "/" + name, host
