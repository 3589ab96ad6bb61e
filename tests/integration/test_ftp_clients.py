"""Real FTP clients end to end: curl lists, downloads, uploads and resumes in passive and
active mode; lftp mirrors a directory tree both ways byte-exact."""
import filecmp
import os
import shutil
import subprocess

import pytest

from ftp_client import USER, PASSWORD, start_ftp_server

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
CLIENT_TIMEOUT = 120


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    server = start_ftp_server(tmp_path_factory.mktemp("ftpclients"))
    yield server
    server.stop()


def curl(srv, *args, active=False):
    cmd = [CURL, "-sS", "--max-time", "60", "-u", f"{USER}:{PASSWORD}"]
    if active:
        cmd += ["-P", "127.0.0.1"]
    cmd += list(args)
    return subprocess.run(cmd, capture_output=True, timeout=CLIENT_TIMEOUT, check=True).stdout


@pytest.mark.skipif(not CURL, reason="curl is not installed")
@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_curl_list_download_upload_resume(srv, tmp_path, active):
    base = f"ftp://127.0.0.1:{srv.ports['ftp']}"
    mode = "active" if active else "passive"
    payload = os.urandom(3 * 1024 * 1024 + 7)
    upload = tmp_path / "up.bin"
    upload.write_bytes(payload)
    curl(srv, "-T", str(upload), "--ftp-create-dirs", f"{base}/curl-{mode}/up.bin", active=active)
    assert (srv.root / f"curl-{mode}/up.bin").read_bytes() == payload
    listing = curl(srv, f"{base}/curl-{mode}/", active=active).decode()
    # curl turns the CR LF of the ASCII listing into LF.
    assert listing.rstrip("\r\n").endswith(" up.bin") and f" {len(payload)} " in listing
    assert curl(srv, f"{base}/curl-{mode}/up.bin", active=active) == payload
    # Resumed download: the local part is kept and the rest is fetched from its offset (REST).
    part = tmp_path / "part.bin"
    part.write_bytes(payload[:1000000])
    curl(srv, "-C", "-", "-o", str(part), f"{base}/curl-{mode}/up.bin", active=active)
    assert part.read_bytes() == payload
    # Resumed upload: curl asks SIZE and APPEnds the rest.
    (srv.root / f"curl-{mode}/resume.bin").write_bytes(payload[:12345])
    curl(srv, "-C", "-", "-T", str(upload), f"{base}/curl-{mode}/resume.bin", active=active)
    assert (srv.root / f"curl-{mode}/resume.bin").read_bytes() == payload


def make_tree(root):
    (root / "a/b/c").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "top.txt").write_bytes(b"top\n")
    (root / "a/random.bin").write_bytes(os.urandom(2 * 1024 * 1024 + 1))
    (root / "a/b/name with spaces.txt").write_bytes(b"spaces\r\n")
    (root / "a/b/c/zero").write_bytes(b"")


def same_tree(left, right):
    cmp = filecmp.dircmp(left, right)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(left / d, right / d) for d in cmp.common_dirs)


@pytest.mark.skipif(not LFTP, reason="lftp is not installed")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_lftp_mirror_both_ways(srv, tmp_path, passive):
    source = tmp_path / "source"
    make_tree(source)
    back = tmp_path / "back"
    remote = f"/mirror-{'pasv' if passive else 'port'}"
    # LIST is the only listing command: an empty listing is a valid answer here.
    script = (f"set ftp:list-empty-ok yes; set ftp:passive-mode {'on' if passive else 'off'}; "
              f"set net:max-retries 1; set net:timeout 20; "
              f"mirror -R {source} {remote}; mirror {remote} {back}; bye")
    subprocess.run([LFTP, "-u", f"{USER},{PASSWORD}", "-p", str(srv.ports["ftp"]), "-e", script, "127.0.0.1"],
                   capture_output=True, timeout=CLIENT_TIMEOUT, check=True, stdin=subprocess.DEVNULL)
    assert same_tree(source, srv.root / remote.lstrip("/"))
    assert same_tree(source, back)
