"""The SFTP server against the clients people use: OpenSSH scp and sftp, rclone, sshfs and
asyncssh, each checked against the bytes, modes and times on disk."""
import hashlib
import os
import shutil
import subprocess
import uuid

import pytest

from sftp_client import openssh_sftp, wait_sftp_ready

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


def test_openssh_sftp_put_p_chmod_rename_link_and_df(server, area, tmp_path):
    vpath, host = area
    local = tmp_path / "kept.bin"
    local.write_bytes(os.urandom(70_000))
    local.chmod(0o640)
    os.utime(local, (1_000_000_000, 1_234_567_890))
    (host / "taken.bin").write_bytes(b"replaced by the rename")
    done = openssh_sftp(server.ports["sftp"], "\n".join([
        f"put -p {local} {vpath}/kept.bin",
        f"get -p {vpath}/kept.bin {tmp_path}/back.bin",
        f"put {local} {vpath}/moved.bin",
        f"chmod 604 {vpath}/moved.bin",
        f"rename {vpath}/moved.bin {vpath}/taken.bin",
        f"ln {vpath}/taken.bin {vpath}/second-name.bin",
        f"df {vpath}",
    ]) + "\n")
    assert done.returncode == 0, done.stderr
    st = (host / "kept.bin").stat()
    assert (st.st_mode & 0o7777, int(st.st_mtime)) == (0o640, 1_234_567_890)
    back = (tmp_path / "back.bin").stat()
    assert (int(back.st_mtime), digest(tmp_path / "back.bin")) == (1_234_567_890, digest(local))
    # The rename replaced the existing file; the link is a second name of the same file.
    assert not (host / "moved.bin").exists()
    assert digest(host / "taken.bin") == digest(local)
    assert (host / "taken.bin").stat().st_mode & 0o7777 == 0o604
    assert os.path.samefile(host / "taken.bin", host / "second-name.bin")
    # df reports the file system that holds the root, in KiB.
    vfs = os.statvfs(server.root)
    header, figures = [line.split() for line in done.stdout.strip().splitlines()[-2:]]
    assert header[0] == "Size"
    assert int(figures[0]) == vfs.f_blocks * vfs.f_frsize // 1024


def test_openssh_sftp_failed_setstat_is_reported(server, area):
    vpath, host = area
    done = openssh_sftp(server.ports["sftp"], f"chmod 600 {vpath}/missing.bin\n")
    assert done.returncode != 0
    assert "No such file" in done.stderr
    assert not (host / "missing.bin").exists()


def fuse_usable():
    if not (shutil.which("sshfs") and shutil.which("fusermount")):
        return False
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not fuse_usable(), reason="sshfs needs a usable /dev/fuse, which this host does not offer")
def test_sshfs_truncate_touch_chmod_df(server, area, tmp_path):
    vpath, host = area
    (host / "f.bin").write_bytes(b"0123456789")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    mount = subprocess.run(
        ["sshfs", "-p", str(server.ports["sftp"]), f"admin@127.0.0.1:{vpath}", str(mnt), "-o",
         "password_stdin,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,PubkeyAuthentication=no,LogLevel=ERROR"],
        input="secret\n", capture_output=True, text=True, timeout=30)
    if mount.returncode != 0 and "fuse" in mount.stderr.lower() and "permission" in mount.stderr.lower():
        pytest.skip(f"FUSE mounts are not allowed here: {mount.stderr.strip()}")
    assert mount.returncode == 0, mount.stderr
    try:
        def run(*cmd):
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
            assert done.returncode == 0, (cmd, done.stderr)
            return done.stdout

        run("truncate", "-s", "3", str(mnt / "f.bin"))
        assert (host / "f.bin").read_bytes() == b"012"
        run("truncate", "-s", "5", str(mnt / "f.bin"))
        assert (host / "f.bin").read_bytes() == b"012\0\0"
        run("touch", "-m", "-d", "@1234567890", str(mnt / "f.bin"))
        assert int((host / "f.bin").stat().st_mtime) == 1234567890
        run("chmod", "600", str(mnt / "f.bin"))
        assert (host / "f.bin").stat().st_mode & 0o7777 == 0o600
        run("df", "-k", str(mnt))
        seen, real = os.statvfs(mnt), os.statvfs(server.root)
        assert seen.f_blocks * seen.f_frsize == real.f_blocks * real.f_frsize
    finally:
        subprocess.run(["fusermount", "-u", "-z", str(mnt)], capture_output=True, timeout=30)
