"""Running under a service manager and a monitoring system: the metrics port counts a known
workload, the readiness and watchdog messages arrive in order on NOTIFY_SOCKET, and the unit
file and the install layout hold together."""
import ftplib
import http.client
import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import BINARY, REPO, eventually, free_port
from web_client import WebClient

TIMEOUT = 10.0


def with_metrics(port):
    def edit(sections):
        sections["metrics"] = {"listen": f"127.0.0.1:{port}"}
    return edit


def http_get(port, target, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request(method, target)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


def scrape(port):
    """Every sample of /metrics as {(name, frozenset(labels)): value}."""
    status, ctype, body = http_get(port, "/metrics")
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4"), (status, ctype)
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


@pytest.fixture
def metered(make_server):
    port = free_port()
    server = make_server(edit=with_metrics(port)).start()
    return server, port


def test_metrics_count_a_known_workload(metered):
    server, port = metered
    payload = os.urandom(300_001)
    (server.root / "blob.bin").write_bytes(payload)
    ftp_port = server.ports["ftp"]

    for password in ("secret", "wrong"):
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", ftp_port, timeout=TIMEOUT)
            if password == "wrong":
                with pytest.raises(ftplib.error_perm):
                    ftp.login("admin", password)
            else:
                ftp.login("admin", password)
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", ftp_port, timeout=TIMEOUT)
        ftp.login("admin", "secret")
        got = io.BytesIO()
        ftp.retrbinary("RETR blob.bin", got.write)
        assert got.getvalue() == payload
        # While this control connection is open it is counted (the two before it close soon).
        assert eventually(lambda: value(scrape(port), "tolvane_connections_open", protocol="ftp") == 1)
    WebClient(server.ports["web"]).login()

    assert eventually(lambda: value(scrape(port), "tolvane_connections_open", protocol="ftp") == 0)
    samples = scrape(port)
    expected = [
        ("tolvane_logins_total", {"protocol": "ftp", "result": "ok"}, 2),
        ("tolvane_logins_total", {"protocol": "ftp", "result": "failed"}, 1),
        ("tolvane_logins_total", {"protocol": "ftp", "result": "throttled"}, 0),
        ("tolvane_logins_total", {"protocol": "web", "result": "ok"}, 1),
        ("tolvane_logins_total", {"protocol": "sftp", "result": "ok"}, 0),
        ("tolvane_transfer_bytes_total", {"protocol": "ftp", "direction": "download"}, len(payload)),
        ("tolvane_transfer_bytes_total", {"protocol": "ftp", "direction": "upload"}, 0),
        ("tolvane_transfers_total", {"protocol": "ftp", "direction": "download", "result": "complete"}, 1),
        ("tolvane_transfers_total", {"protocol": "ftp", "direction": "download", "result": "failed"}, 0),
        ("tolvane_web_sessions", {}, 1),
        ("tolvane_limit_refusals_total", {"limit": "per_address"}, 0),
        ("tolvane_build_info", {"version": "1.0.0"}, 1),
    ]
    for name, labels, want in expected:
        assert value(samples, name, **labels) == want, (name, labels)
    assert 0 < value(samples, "process_open_fds") < value(samples, "process_max_fds")


def test_metrics_port_answers_only_its_two_paths(metered):
    server, port = metered
    cases = [
        ("GET", "/healthz", 200, b"ok"),
        ("GET", "/metrics?x=1", 200, None),
        ("GET", "/", 404, b"not found\n"),
        ("GET", "/metrics/extra", 404, b"not found\n"),
        ("POST", "/metrics", 404, b"not found\n"),
        ("GET", "/api/files", 404, b"not found\n"),
    ]
    for method, target, status, body in cases:
        got_status, _, got_body = http_get(port, target, method)
        assert got_status == status, (method, target)
        if body is not None:
            assert got_body == body, (method, target)


def test_metrics_port_closes_an_oversized_head_and_serves_on(metered):
    server, port = metered
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * 8192 + b"\r\n\r\n")
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
    assert http_get(port, "/healthz")[0] == 200


@pytest.mark.parametrize("listen,message", [
    ("busy", "Failed to start metrics server: failed to listen on 127.0.0.1:{port}: "),
    ("127.0.0.1", "Config validation failed: invalid metrics listen: 127.0.0.1 (host:port expected)"),
    ("127.0.0.1:99999", "Config validation failed: invalid metrics listen: 127.0.0.1:99999 (host:port expected)"),
], ids=["port in use", "no port", "port out of range"])
def test_metrics_listen_that_cannot_serve_stops_the_start(make_server, listen, message):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        server = make_server(edit=lambda s: s.update(
            metrics={"listen": f"127.0.0.1:{port}" if listen == "busy" else listen}))
        code, out = server.run_to_exit()
    assert code == 1
    lines = [line for line in out.splitlines() if message.format(port=port) in line]
    assert len(lines) >= 1, out
    assert "server(s) started successfully" not in out


def test_service_manager_hears_ready_watchdog_and_stopping(make_server, monkeypatch):
    sock_dir = tempfile.mkdtemp(prefix="notify")
    path = os.path.join(sock_dir, "n")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        listener.bind(path)
        listener.settimeout(TIMEOUT)
        monkeypatch.setenv("NOTIFY_SOCKET", path)
        monkeypatch.setenv("WATCHDOG_USEC", "200000")
        server = make_server()
        server.start(wait_for=None)

        assert listener.recv(4096) == b"READY=1"
        # Ready means every enabled port listens.
        for name in ("ftp", "sftp", "web"):
            socket.create_connection(("127.0.0.1", server.ports[name]), timeout=TIMEOUT).close()
        beats = 0
        deadline = time.monotonic() + TIMEOUT
        while beats < 3 and time.monotonic() < deadline:
            assert listener.recv(4096) == b"WATCHDOG=1"
            beats += 1
        assert beats == 3

        server.proc.send_signal(signal.SIGINT)
        messages = []
        while time.monotonic() < deadline + TIMEOUT:
            messages.append(listener.recv(4096))
            if messages[-1] != b"WATCHDOG=1":
                break
        assert messages[-1] == b"STOPPING=1"
        assert server.proc.wait(timeout=TIMEOUT) == 0
    finally:
        listener.close()
        shutil.rmtree(sock_dir, ignore_errors=True)


def test_service_unit_verifies(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed here")
    # The unit names the installed binary; verify checks that ExecStart exists, so this copy
    # names the binary under test instead.
    unit = (REPO / "contrib" / "tolvane-server.service").read_text()
    assert "ExecStart=/usr/local/bin/tolvane-server --config /etc/tolvane-server/config.ini\n" in unit
    copy = tmp_path / "tolvane-server.service"
    copy.write_text(unit.replace("/usr/local/bin/tolvane-server", str(BINARY)))
    done = subprocess.run([analyze, "verify", str(copy)], capture_output=True, text=True, timeout=60)
    if "Failed to" in done.stderr and "tolvane-server" not in done.stderr:
        pytest.skip(f"systemd-analyze cannot run in this container: {done.stderr.strip()}")
    assert done.returncode == 0 and done.stderr == "", done.stderr


def test_install_lays_out_binary_unit_and_example_config(tmp_path):
    build_dir = Path(BINARY).parent
    if not (build_dir / "cmake_install.cmake").exists():
        pytest.skip(f"{build_dir} is not a CMake build directory")
    done = subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert os.access(tmp_path / "bin" / "tolvane-server", os.X_OK)
    assert (tmp_path / "lib/systemd/system/tolvane-server.service").read_text() == \
        (REPO / "contrib" / "tolvane-server.service").read_text()
    assert (tmp_path / "etc/tolvane-server/config.example.ini").read_text() == \
        (REPO / "config.example.ini").read_text()
