"""Real FTP clients end to end: curl lists, downloads, uploads and resumes in passive and
active mode; lftp mirrors a directory tree both ways byte-exact; wget and ncftpget fetch trees
recursively; aria2c downloads in segments; curl, lftp and wget work over IPv6."""
import os
import shutil
import socket
import subprocess

import pytest

from ftp_client import USER, PASSWORD, make_tree, same_tree

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
WGET = shutil.which("wget")
NCFTPGET = shutil.which("ncftpget")
ARIA2C = shutil.which("aria2c")
CLIENT_TIMEOUT = 120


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


@pytest.mark.skipif(not LFTP, reason="lftp is not installed")
def test_lftp_put_continue_resumes_byte_exact(srv, tmp_path):
    payload = os.urandom(1_000_000)
    local = tmp_path / "whole.bin"
    local.write_bytes(payload)
    (srv.root / "lftp-resume.bin").write_bytes(payload[:400_000])
    script = f"set net:max-retries 1; set net:timeout 20; put -c {local} -o /lftp-resume.bin; bye"
    run_client([LFTP, "-u", f"{USER},{PASSWORD}", "-p", str(srv.ports["ftp"]), "-e", script, "127.0.0.1"])
    assert (srv.root / "lftp-resume.bin").read_bytes() == payload


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HAVE_IPV6 = ipv6_loopback()


def run_client(cmd, cwd=None, timeout=CLIENT_TIMEOUT):
    done = subprocess.run(cmd, capture_output=True, timeout=timeout, cwd=cwd, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, (cmd, done.stdout.decode(errors="replace")[-2000:], done.stderr.decode(errors="replace")[-2000:])
    return done.stdout


@pytest.mark.skipif(not LFTP, reason="lftp is not installed")
def test_lftp_mirror_with_default_settings(srv, tmp_path):
    source = tmp_path / "source"
    make_tree(source)
    back = tmp_path / "back"
    # mirror -R copies permission bits (SITE CHMOD) and modification times (MFMT).
    (source / "a/random.bin").chmod(0o600)
    (source / "a/b").chmod(0o750)
    os.utime(source / "top.txt", (1_234_567_890, 1_234_567_890))
    script = f"set net:max-retries 1; set net:timeout 20; mirror -R {source} /lftp-default; mirror /lftp-default {back}; bye"
    run_client([LFTP, "-u", f"{USER},{PASSWORD}", "-p", str(srv.ports["ftp"]), "-e", script, "127.0.0.1"])
    assert same_tree(source, srv.root / "lftp-default")
    assert same_tree(source, back)
    uploaded = srv.root / "lftp-default"
    assert (uploaded / "a/random.bin").stat().st_mode & 0o777 == 0o600
    assert (uploaded / "a/b").stat().st_mode & 0o777 == 0o750
    assert int((uploaded / "top.txt").stat().st_mtime) == 1_234_567_890
    assert int((back / "top.txt").stat().st_mtime) == 1_234_567_890


@pytest.mark.skipif(not WGET, reason="wget is not installed")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_wget_mirror(srv, tmp_path, passive):
    remote = f"wget-{passive}"
    make_tree(srv.root / remote)
    dest = tmp_path / "dest"
    cmd = [WGET, "-q", "-m", "-nH", "--cut-dirs=1", "-P", str(dest), "--timeout=20", "--tries=1",
           f"ftp://{USER}:{PASSWORD}@127.0.0.1:{srv.ports['ftp']}/{remote}/"]
    if not passive:
        cmd.insert(1, "--no-passive-ftp")
    run_client(cmd)
    # wget keeps its listings as .listing files beside the mirrored ones.
    for listing in dest.rglob(".listing"):
        listing.unlink()
    assert same_tree(srv.root / remote, dest)


@pytest.mark.skipif(not NCFTPGET, reason="ncftp is not installed")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ncftpget_recursive(srv, tmp_path, passive):
    remote = f"ncftp-{passive}"
    make_tree(srv.root / remote)
    dest = tmp_path / "dest"
    dest.mkdir()
    cmd = [NCFTPGET, "-R", "-V", "-t", "20", "-u", USER, "-p", PASSWORD, "-P", str(srv.ports["ftp"]),
           "127.0.0.1", str(dest), f"/{remote}"]
    if not passive:
        cmd.insert(1, "-E")
    run_client(cmd)
    assert same_tree(srv.root / remote, dest / remote)


@pytest.mark.skipif(not ARIA2C, reason="aria2 is not installed")
def test_aria2c_segmented_downloads(srv, tmp_path):
    payload = os.urandom(10 * 1024 * 1024)
    (srv.root / "aria.bin").write_bytes(payload)
    url = f"ftp://127.0.0.1:{srv.ports['ftp']}/aria.bin"
    for run in range(20):
        # A short time-out and no retries: a stalled segment fails the run instead of waiting.
        run_client([ARIA2C, "-q", "-x", "8", "-s", "8", "-k", "1M", "--timeout=10", "--max-tries=1",
                    "--ftp-user", USER, "--ftp-passwd", PASSWORD, "--allow-overwrite=true", "--auto-file-renaming=false",
                    "-d", str(tmp_path), "-o", f"aria-{run}.bin", url], timeout=60)
        assert (tmp_path / f"aria-{run}.bin").read_bytes() == payload, run


@pytest.mark.skipif(not HAVE_IPV6, reason="::1 is not available on this host")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("client", ["curl", "lftp", "wget"])
def test_clients_over_ipv6(srv, tmp_path, client, passive):
    if not {"curl": CURL, "lftp": LFTP, "wget": WGET}[client]:
        pytest.skip(f"{client} is not installed")
    remote = f"v6-{client}-{passive}"
    payload = os.urandom(1024 * 1024 + 3)
    (srv.root / remote).mkdir()
    (srv.root / remote / "down.bin").write_bytes(payload)
    port = srv.ports["ftp"]
    got = tmp_path / "down.bin"
    log_start = len(srv.output())
    if client == "curl":
        up = tmp_path / "up.bin"
        up.write_bytes(payload[::-1])
        mode = [] if passive else ["-P", "-"]
        base = f"ftp://[::1]:{port}/{remote}"
        run_client([CURL, "-sS", "-g", "--max-time", "60", "-u", f"{USER}:{PASSWORD}", *mode, "-o", str(got), f"{base}/down.bin"])
        run_client([CURL, "-sS", "-g", "--max-time", "60", "-u", f"{USER}:{PASSWORD}", *mode, "-T", str(up), f"{base}/up.bin"])
        assert (srv.root / remote / "up.bin").read_bytes() == payload[::-1]
        listing = run_client([CURL, "-sS", "-g", "--max-time", "60", "-u", f"{USER}:{PASSWORD}", *mode, "-l", f"{base}/"])
        assert sorted(listing.decode().split()) == ["down.bin", "up.bin"]
    elif client == "lftp":
        script = (f"set ftp:passive-mode {'on' if passive else 'off'}; set net:max-retries 1; set net:timeout 20; "
                  f"cd {remote}; get down.bin -o {got}; put {got} -o again.bin; cls -1 > {tmp_path}/cls.txt; bye")
        run_client([LFTP, "-u", f"{USER},{PASSWORD}", "-p", str(port), "-e", script, "::1"])
        assert (srv.root / remote / "again.bin").read_bytes() == payload
        assert (tmp_path / "cls.txt").read_text().split() == ["again.bin", "down.bin"]
    else:
        cmd = [WGET, "-q", "--timeout=20", "--tries=1", "-O", str(got),
               f"ftp://{USER}:{PASSWORD}@[::1]:{port}/{remote}/down.bin"]
        if not passive:
            cmd.insert(1, "--no-passive-ftp")
        run_client(cmd)
    assert got.read_bytes() == payload
    # Every data connection of the client went the way asked: EPSV, or EPRT to ::1 with no
    # fall-back to passive mode.
    log = srv.output()[log_start:]
    if passive:
        assert "Received command: EPSV" in log and "EPRT" not in log
    else:
        assert "EPRT mode: [::1]:" in log and "EPSV" not in log and "Invalid IP" not in log
