"""HTTPS for the web file manager: the certificate made at first start (private files, kept
across restarts, fingerprint in the log), one's own certificate, curl and http.client over
TLS, the Secure session cookie, and plain HTTP sent to the TLS port."""
import hashlib
import re
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import Server, default_config, make_ports
from web_client import WebClient

CURL = shutil.which("curl")
FINGERPRINT = re.compile(r"TLS certificate (\S+) SHA-256 fingerprint: ([0-9A-F:]{95})")


def web_only(sections, **tls):
    sections["ftp"]["enable"] = "false"
    sections["sftp"]["enable"] = "false"
    sections["web"]["tls"] = "on"
    if tls:
        sections["tls"] = tls


def start_https(workdir, **tls):
    ports = make_ports()
    sections = default_config(ports)
    web_only(sections, **tls)
    return Server(workdir, sections=sections, ports=ports).start()


def fingerprint_of(pem_path):
    der = ssl.PEM_cert_to_DER_cert(pem_path.read_text())
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def trusting(cert_path):
    context = ssl.create_default_context(cafile=str(cert_path))
    return context


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    server = start_https(tmp_path_factory.mktemp("https"))
    yield server
    server.stop()


def test_made_certificate_is_private_logged_and_kept_across_restarts(tmp_path):
    server = start_https(tmp_path / "srv")
    cert, key = server.dir / "keys/tls_cert.pem", server.dir / "keys/tls_key.pem"
    assert (server.dir / "keys").stat().st_mode & 0o777 == 0o700
    assert cert.stat().st_mode & 0o777 == 0o600 and key.stat().st_mode & 0o777 == 0o600
    logged = FINGERPRINT.search(server.output())
    assert logged and logged.group(2) == fingerprint_of(cert)
    assert "Generating self-signed TLS certificate" in server.output()
    first = cert.read_bytes()
    server.stop()
    again = Server(server.dir).start()
    try:
        assert cert.read_bytes() == first
        assert FINGERPRINT.search(again.output()).group(2) == logged.group(2)
        assert "Generating self-signed TLS certificate" not in again.output()
        # The certificate names the loopback addresses, so it verifies by address.
        ans = WebClient(server.ports["web"], tls=trusting(cert)).get("/login")
        assert ans.status == 200
    finally:
        again.stop()


@pytest.mark.skipif(not CURL, reason="curl is not installed")
def test_curl_login_list_upload_download(srv, tmp_path):
    base = f"https://127.0.0.1:{srv.ports['web']}"
    jar = tmp_path / "jar"
    curl = [CURL, "-sS", "--max-time", "30", "--cacert", str(srv.dir / "keys/tls_cert.pem"), "-b", str(jar), "-c", str(jar)]
    out = subprocess.run(curl + ["-i", "-H", "Content-Type: application/json",
                                 "--data", '{"username":"admin","password":"secret"}', f"{base}/api/login"],
                         capture_output=True, timeout=60, check=True).stdout.decode()
    cookie = next(line for line in out.splitlines() if line.lower().startswith("set-cookie:"))
    assert "; Secure" in cookie and "HttpOnly" in cookie
    assert "strict-transport-security" not in out.lower()
    payload = bytes(range(256)) * 4096 + b"tail"  # 1 MiB and a bit: several TLS records
    local = tmp_path / "up.bin"
    local.write_bytes(payload)
    subprocess.run(curl + ["-F", f"file=@{local}", f"{base}/api/upload?path=/"], capture_output=True, timeout=60, check=True)
    assert (srv.root / "up.bin").read_bytes() == payload
    listing = subprocess.run(curl + [f"{base}/api/list?path=/"], capture_output=True, timeout=60, check=True).stdout
    assert b'"up.bin"' in listing
    got = subprocess.run(curl + [f"{base}/api/download/up.bin"], capture_output=True, timeout=60, check=True).stdout
    assert got == payload
    ranged = subprocess.run(curl + ["-r", "1000-1999", f"{base}/api/download/up.bin"], capture_output=True, timeout=60,
                            check=True).stdout
    assert ranged == payload[1000:2000]
    # -k trusts nothing and still connects; without it the made certificate is refused.
    insecure = [CURL, "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}"]
    assert subprocess.run(insecure + ["-k", f"{base}/login"], capture_output=True, timeout=60).stdout == b"200"
    assert subprocess.run(insecure + [f"{base}/login"], capture_output=True, timeout=60).returncode != 0


def test_plain_http_on_tls_port_is_told_to_use_https(srv):
    with socket.create_connection(("127.0.0.1", srv.ports["web"]), timeout=10) as sock:
        sock.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"https://" in body
    # The server serves on.
    assert WebClient(srv.ports["web"], tls=trusting(srv.dir / "keys/tls_cert.pem")).get("/login").status == 200


def test_silent_client_does_not_hold_a_tls_session_forever(srv):
    # A client that connects and says nothing, or stops mid-handshake, costs one connection
    # until its time limit; meanwhile others are served.
    with socket.create_connection(("127.0.0.1", srv.ports["web"]), timeout=10) as idle, \
            socket.create_connection(("127.0.0.1", srv.ports["web"]), timeout=10) as partial:
        partial.sendall(b"\x16\x03\x01\x00\x50")  # a record header promising more than comes
        client = WebClient(srv.ports["web"], tls=trusting(srv.dir / "keys/tls_cert.pem"))
        client.login()
        assert client.get("/api/list?path=/").status == 200
        assert idle.fileno() >= 0


def test_keep_alive_over_tls_serves_pipelined_requests_and_ends_idle_ones(tmp_path):
    # Two requests in one write: the second one may sit decrypted inside the TLS library while
    # the socket looks idle; it must still be answered. An idle connection ends in its time.
    ports = make_ports()
    sections = default_config(ports)
    web_only(sections)
    sections["web"].update({"keepalive_timeout": "2", "header_timeout": "1"})
    server = Server(tmp_path / "srv", sections=sections, ports=ports).start()
    try:
        context = trusting(server.dir / "keys/tls_cert.pem")
        with socket.create_connection(("127.0.0.1", ports["web"]), timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            request = b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            tls.sendall(request + request)
            answer = b""
            while answer.count(b"HTTP/1.1 200 OK") < 2:
                chunk = tls.recv(65536)
                assert chunk, answer[:200]
                answer += chunk
            # Nothing more is sent: the server closes the connection after the idle limit.
            tls.settimeout(8)
            while tls.recv(65536):
                pass
    finally:
        server.stop()


def test_own_certificate_is_used_and_nothing_is_made(tmp_path):
    own = tmp_path / "own"
    own.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(own / "key.pem"), "-out", str(own / "cert.pem")],
                   capture_output=True, timeout=60, check=True)
    server = start_https(tmp_path / "srv", cert_file=str(own / "cert.pem"), key_file=str(own / "key.pem"))
    try:
        assert FINGERPRINT.search(server.output()).group(2) == fingerprint_of(own / "cert.pem")
        assert not (server.dir / "keys/tls_cert.pem").exists()
        assert WebClient(server.ports["web"], tls=trusting(own / "cert.pem")).get("/login").status == 200
    finally:
        server.stop()


@pytest.mark.parametrize("tls, message", [
    ({"cert_file": "./missing.pem", "key_file": "./missing.key"}, "failed to load certificate"),
    ({"cert_file": "./only-cert.pem"}, "tls cert_file and key_file must be set together"),
])
def test_unusable_certificate_settings_stop_the_web_server_only(tmp_path, tls, message):
    ports = make_ports()
    sections = default_config(ports)
    sections["web"]["tls"] = "on"
    sections["tls"] = tls
    server = Server(tmp_path / "srv", sections=sections, ports=ports).start()
    try:
        out = server.output()
        assert "Web server error: failed to set up TLS: " in out and message in out
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", ports["web"]), timeout=2).close()
    finally:
        server.stop()


def test_plain_server_keeps_plain_cookie_and_makes_no_certificate(shared_server):
    client = WebClient(shared_server.ports["web"])
    ans = client.post_json("/api/login", {"username": "admin", "password": "secret"})
    assert "Secure" not in ans.header("Set-Cookie")
    assert not (shared_server.dir / "keys/tls_cert.pem").exists()
