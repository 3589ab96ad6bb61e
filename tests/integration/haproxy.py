"""HAProxy in TCP mode in front of a server under test, on loopback addresses and ports of the
test's own: as a NAT (plain forwarding) or as a load balancer that sends PROXY headers."""
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import eventually

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

_DEFAULTS = """global
    maxconn 256

defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
"""


def _held(host, port):
    """Whether something holds the address: a bind of our own fails there."""
    with socket.socket() as s:
        try:
            s.bind((host, port))
            return False
        except OSError:
            return True


class HAProxy:
    """One haproxy process; `routes` is a list of (name, bind address, first port, last port,
    server address, server port or None for the port the client connected to, server options,
    and optionally lines of the section such as a health check's)."""

    def __init__(self, workdir, routes):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.routes = routes
        sections = [_DEFAULTS]
        for name, host, first, last, server, port, options, *lines in routes:
            ports = f"{first}" if first == last else f"{first}-{last}"
            target = f"{server}:{port}" if port else server
            extra = "".join(f"    {line}\n" for line in lines)
            sections.append(f"listen {name}\n    bind {host}:{ports}\n{extra}    server {name} {target} {options}\n")
        self.config = self.dir / "haproxy.cfg"
        self.config.write_text("\n".join(sections), encoding="utf-8")
        self.proc = None

    def start(self):
        if not Path(HAPROXY).exists():
            pytest.fail("haproxy is not installed (scripts/setup-deps installs it)")
        self.log = open(self.dir / "haproxy.out", "wb")
        # -db: in the foreground, ended with the test.
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", str(self.config)], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        listening = lambda: self.proc.poll() is None and all(_held(r[1], r[2]) and _held(r[1], r[3]) for r in self.routes)
        if not eventually(listening, timeout=10):
            self.stop()
            raise AssertionError("haproxy did not start:\n" + self.output())
        return self

    def output(self):
        path = self.dir / "haproxy.out"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
