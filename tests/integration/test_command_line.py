"""The command line: --check-config, --version, --help, refused options, and --config with
paths taken from the file's directory."""

import ftplib
import subprocess

import pytest

from conftest import BINARY, Server, default_config, make_ports, render_config


def run(args, cwd):
    return subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def write_config(path, edit=None):
    """Writes a config with fresh ports; returns its sections."""
    sections = default_config(make_ports())
    if edit:
        edit(sections)
    path.write_text(render_config(sections), encoding="utf-8")
    return sections


def make_pair(directory, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=t",
                    "-keyout", str(directory / f"{name}.key"), "-out", str(directory / f"{name}.crt")],
                   check=True, capture_output=True, timeout=60)


def tls_files(cert, key):
    def edit(sections):
        sections["web"]["tls"] = "true"
        sections["tls"] = {"cert_file": cert, "key_file": key}
    return edit


@pytest.mark.parametrize("edit, code, text", [
    (None, 0, "configuration ok"),
    (lambda s: s["server"].update(ftp_port="70000"), 1, "Config validation failed"),
    (lambda s: s["web"].update(session_timeout="0"), 1, "Config validation failed"),
    (lambda s: s.pop("users"), 1, "at least one user"),
    (tls_files("a.crt", "a.key"), 0, "configuration ok"),
    (tls_files("a.crt", "b.key"), 1, "key values mismatch"),  # the key of another certificate
    (tls_files("missing.crt", "a.key"), 1, "missing.crt"),
], ids=["valid", "bad port", "bad timeout", "no users", "tls pair", "tls mismatch", "tls missing"])
def test_check_config(tmp_path, edit, code, text):
    make_pair(tmp_path, "a")
    make_pair(tmp_path, "b")
    config = tmp_path / "c.ini"
    write_config(config, edit)
    result = run(["--check-config", "--config", str(config)], cwd=tmp_path)
    assert result.returncode == code, result.stdout + result.stderr
    assert text in result.stdout + result.stderr
    # Nothing is made: no root, no host key, no log, no certificate.
    assert not (tmp_path / "data").exists() and not (tmp_path / "keys").exists()
    assert not (tmp_path / "logs").exists()


def test_check_config_of_a_missing_file(tmp_path):
    result = run(["--check-config", "--config", str(tmp_path / "none.ini")], cwd=tmp_path)
    assert result.returncode == 1
    assert "config file not found" in result.stderr


@pytest.mark.parametrize("args, code, out", [
    (["--version"], 0, "Tolvane Server v"),
    (["--help"], 0, "usage: tolvane-server [--config PATH] [--check-config] [--version] [--help]"),
    (["--verbose"], 2, "unknown option --verbose\nusage: tolvane-server"),
    (["--config"], 2, "--config needs a value"),
    (["extra"], 2, "unexpected argument extra"),
])
def test_options(tmp_path, args, code, out):
    result = run(args, cwd=tmp_path)
    assert result.returncode == code
    assert out in result.stdout + result.stderr


def test_config_elsewhere_takes_its_paths_from_its_directory(tmp_path):
    """Started from another directory, the relative root, keys and log land beside the file."""
    etc = tmp_path / "etc"
    etc.mkdir()
    config = etc / "config.ini"
    sections = write_config(config, lambda s: s["sftp"].update(enable="false"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    server = Server(tmp_path / "bin")
    try:
        server.start(args=["--config", str(config)], cwd=elsewhere)
        assert (etc / "data").is_dir() and (etc / "logs" / "server.log").is_file()
        assert not (elsewhere / "data").exists()
        (etc / "data" / "here.txt").write_text("beside the file")
        with ftplib.FTP() as client:
            client.connect("127.0.0.1", sections["server"]["ftp_port"], timeout=10)
            client.login("admin", "secret")
            assert "here.txt" in client.nlst()
    finally:
        server.stop()
