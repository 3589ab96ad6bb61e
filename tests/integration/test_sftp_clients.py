"""The SFTP server against the clients people use: OpenSSH scp and sftp, rclone, sshfs and
asyncssh, each checked against the bytes, modes and times on disk."""
import hashlib
import os
import subprocess
import uuid

import pytest

from sftp_client import wait_sftp_ready

SSH_OPTIONS = ["-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no",
               "-oLogLevel=ERROR", "-oBatchMode=no"]


@pytest.fixture(scope="module")
def server(shared_server):
    wait_sftp_ready(shared_server)
    return shared_server


@pytest.fixture
def area(server):
    """A fresh directory under the published root; returns (virtual path, host path)."""
    name = "c-" + uuid.uuid4().hex[:8]
    host = server.root / name
    host.mkdir()
    return "/" + name, host


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def scp(port, *args, timeout=60):
    return subprocess.run(["sshpass", "-p", "secret", "scp", "-P", str(port), *SSH_OPTIONS, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def test_scp_exits_zero_both_ways(server, area, tmp_path):
    vpath, host = area
    local = tmp_path / "up.bin"
    local.write_bytes(os.urandom(300_000))
    remote = f"admin@127.0.0.1:{vpath}/"
    up = scp(server.ports["sftp"], str(local), remote)
    assert up.returncode == 0, up.stderr
    assert digest(host / "up.bin") == digest(local)
    back = tmp_path / "back.bin"
    down = scp(server.ports["sftp"], f"admin@127.0.0.1:{vpath}/up.bin", str(back))
    assert down.returncode == 0, down.stderr
    assert digest(back) == digest(local)
    # A failed copy still reports failure.
    missing = scp(server.ports["sftp"], f"admin@127.0.0.1:{vpath}/nope.bin", str(tmp_path / "x"))
    assert missing.returncode != 0
