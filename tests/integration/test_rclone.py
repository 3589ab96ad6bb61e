"""rclone against the FTP and SFTP servers with its default settings: copy, sync, check,
moveto, mkdir and rmdir on a nested tree, bytes and modification times kept both ways, and
a second sync of an unchanged tree that transfers nothing."""
import os
import shutil
import subprocess

import pytest

from sftp_client import wait_sftp_ready

RCLONE = shutil.which("rclone")
CLIENT_TIMEOUT = 120
pytestmark = pytest.mark.skipif(not RCLONE, reason="rclone is not installed")


@pytest.fixture(scope="module")
def server(shared_server):
    wait_sftp_ready(shared_server)
    return shared_server


@pytest.fixture(scope="module")
def rclone_env(server, tmp_path_factory):
    """Remotes "ftp:" and "sftp:" defined by environment variables over an empty config file,
    so nothing of the user's own rclone configuration is read."""
    home = tmp_path_factory.mktemp("rclone")
    config = home / "rclone.conf"
    config.write_text("")
    obscured = subprocess.run([RCLONE, "obscure", "secret"], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()
    env = dict(os.environ, RCLONE_CONFIG=str(config), HOME=str(home))
    for name, port in (("FTP", server.ports["ftp"]), ("SFTP", server.ports["sftp"])):
        env.update({f"RCLONE_CONFIG_{name}_TYPE": name.lower(), f"RCLONE_CONFIG_{name}_HOST": "127.0.0.1",
                    f"RCLONE_CONFIG_{name}_PORT": str(port), f"RCLONE_CONFIG_{name}_USER": "admin",
                    f"RCLONE_CONFIG_{name}_PASS": obscured})
    return env


def rclone(env, *args, ok=True):
    # Short limits so a stalled exchange fails the test instead of waiting; one try only.
    cmd = [RCLONE, "--contimeout", "10s", "--timeout", "30s", "--retries", "1", "--low-level-retries", "1",
           "-v", *map(str, args)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=CLIENT_TIMEOUT,
                          stdin=subprocess.DEVNULL)
    if ok:
        assert done.returncode == 0, (cmd, done.stderr[-3000:])
    return done


# Relative path -> (content, modification time in whole seconds).
TREE = {
    "top.txt": (b"top\n", 1_500_000_000),
    "a/one.bin": (bytes(range(256)) * 1000 + b"tail", 1_400_000_001),
    "a/b/name with spaces.txt": (b"spaces\r\n", 1_300_000_002),
    "a/b/c/zero": (b"", 1_200_000_003),
    "a/b/c/d/deep.txt": (b"deep", 1_600_000_004),
}


def make_tree(root):
    for rel, (data, mtime) in TREE.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (mtime, mtime))


def files_of(root):
    """Relative path -> (content, whole-second modification time) of every file beneath root."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = (f.read(), int(os.stat(path).st_mtime))
    return found


def transfers(done):
    return [line for line in done.stderr.splitlines() if ": Copied" in line or "Updated modification time" in line]


@pytest.mark.parametrize("remote", ["ftp", "sftp"])
def test_rclone_copy_sync_check_moveto_rmdir(server, rclone_env, remote, tmp_path):
    src = tmp_path / "src"
    make_tree(src)
    base = f"rclone-{remote}"
    dest = f"{remote}:/{base}/tree"
    on_disk = server.root / base / "tree"

    rclone(rclone_env, "copy", src, dest)
    assert files_of(on_disk) == files_of(src)

    # Nothing changed: a second sync transfers nothing and check finds no difference.
    again = rclone(rclone_env, "sync", src, dest)
    assert transfers(again) == []
    rclone(rclone_env, "check", src, dest)

    # A change, an addition and a removal travel, and nothing else.
    (src / "a/one.bin").write_bytes(b"changed")
    os.utime(src / "a/one.bin", (1_700_000_000, 1_700_000_000))
    (src / "a/b/new.txt").write_bytes(b"new")
    os.utime(src / "a/b/new.txt", (1_100_000_000, 1_100_000_000))
    (src / "top.txt").unlink()
    changed = rclone(rclone_env, "sync", src, dest)
    assert sorted(line.split(": ")[-2] for line in transfers(changed)) == ["a/b/new.txt", "a/one.bin"]
    assert "top.txt: Deleted" in changed.stderr
    assert files_of(on_disk) == files_of(src)
    assert transfers(rclone(rclone_env, "sync", src, dest)) == []

    # Modification times come back too.
    back = tmp_path / "back"
    rclone(rclone_env, "copy", dest, back)
    assert files_of(back) == files_of(src)

    # A move on the server, and directories made and removed.
    rclone(rclone_env, "moveto", f"{dest}/a/b/new.txt", f"{dest}/moved.txt")
    assert not (on_disk / "a/b/new.txt").exists()
    assert (on_disk / "moved.txt").read_bytes() == b"new"
    rclone(rclone_env, "mkdir", f"{dest}/empty/inner")
    assert (on_disk / "empty/inner").is_dir()
    rclone(rclone_env, "rmdir", f"{dest}/empty/inner")
    assert not (on_disk / "empty/inner").exists() and (on_disk / "empty").is_dir()
    # rmdir refuses a directory that still holds something.
    assert rclone(rclone_env, "rmdir", f"{dest}/a", ok=False).returncode != 0
    assert (on_disk / "a/b/c/d/deep.txt").read_bytes() == b"deep"
