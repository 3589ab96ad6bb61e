"""The published tree is enforced by the kernel: links planted inside the root that lead out of
it are refused over FTP, SFTP and the web API alike, a link swapped in during reads never yields
an outside byte, and a named pipe in the tree stalls nobody."""
import io
import os
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import eventually, upload_bytes_held
from ftp_client import RawFTP
from sftp_client import sftp, wait_sftp_ready
from web_client import WebClient, quote

SECRET = b"outside secret bytes"


@pytest.fixture(scope="module")
def server(shared_server):
    wait_sftp_ready(shared_server)
    return shared_server


@pytest.fixture(scope="module")
def planted(server):
    """A directory beside the root with a secret, and links inside the root leading to it."""
    outside = server.dir / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(SECRET)
    (outside / "sub").mkdir()
    root = server.root
    (root / "esc").mkdir()
    (root / "esc/inside.txt").write_bytes(b"inside")
    os.symlink("../../outside/secret.txt", root / "esc/rel-file")
    os.symlink(str(outside), root / "esc/abs-dir")
    os.symlink("../../outside", root / "esc/rel-dir")
    os.symlink("/etc", root / "esc/host-etc")
    os.symlink("inside.txt", root / "esc/ok-link")  # stays inside: keeps working
    yield outside
    assert (outside / "secret.txt").read_bytes() == SECRET
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt", "sub"]
    assert not any((outside / "sub").iterdir())


def ftp_attempts(c):
    """(label, reply) for every FTP way of reaching through a link."""
    yield "RETR file", c.data_command("RETR /esc/rel-file")[0]
    yield "RETR through dir", c.data_command("RETR /esc/abs-dir/secret.txt")[0]
    yield "RETR etc", c.data_command("RETR /esc/host-etc/passwd")[0]
    yield "LIST dir", c.data_command("LIST /esc/rel-dir")[0]
    yield "NLST dir", c.data_command("NLST /esc/abs-dir")[0]
    yield "SIZE", c.cmd("SIZE /esc/rel-file")
    yield "MDTM", c.cmd("MDTM /esc/abs-dir/secret.txt")
    yield "CWD", c.cmd("CWD /esc/rel-dir")
    yield "STOR into dir", c.upload("STOR /esc/abs-dir/new.txt", b"x")[0]
    yield "STOR onto link", c.upload("STOR /esc/rel-file", b"x")[0]
    yield "APPE onto link", c.upload("APPE /esc/rel-file", b"x")[0]
    yield "MKD", c.cmd("MKD /esc/rel-dir/made")
    yield "DELE", c.cmd("DELE /esc/abs-dir/secret.txt")
    yield "DELE link", c.cmd("DELE /esc/rel-file")
    yield "RMD", c.cmd("RMD /esc/rel-dir/sub")
    yield "RNFR", c.cmd("RNFR /esc/abs-dir/secret.txt")
    c.cmd("RNFR /esc/inside.txt")
    yield "RNTO", c.cmd("RNTO /esc/rel-dir/moved.txt")


def sftp_attempts(client):
    yield "open", lambda: client.open("/esc/rel-file").read()
    yield "open through dir", lambda: client.open("/esc/abs-dir/secret.txt").read()
    yield "stat", lambda: client.stat("/esc/rel-dir/secret.txt")
    yield "listdir", lambda: client.listdir("/esc/rel-dir")
    yield "listdir etc", lambda: client.listdir("/esc/host-etc")
    yield "put into dir", lambda: client.putfo(io.BytesIO(b"x"), "/esc/abs-dir/new.txt")
    yield "put onto link", lambda: client.putfo(io.BytesIO(b"x"), "/esc/rel-file")
    yield "mkdir", lambda: client.mkdir("/esc/rel-dir/made")
    yield "remove", lambda: client.remove("/esc/abs-dir/secret.txt")
    yield "remove link", lambda: client.remove("/esc/rel-file")
    yield "rmdir", lambda: client.rmdir("/esc/rel-dir/sub")
    yield "rename from", lambda: client.rename("/esc/abs-dir/secret.txt", "/esc/stolen.txt")
    yield "rename into", lambda: client.rename("/esc/inside.txt", "/esc/rel-dir/moved.txt")


def web_attempts(c):
    yield "list", c.get("/api/list?path=" + quote("/esc/rel-dir"))
    yield "download", c.get("/api/download" + "/esc/rel-file")
    yield "download through dir", c.get("/api/download" + "/esc/abs-dir/secret.txt")
    yield "zip", c.get("/api/zip?path=" + quote("/esc/abs-dir"))
    yield "upload", c.upload("/esc/abs-dir", "new.txt", b"x")
    yield "mkdir", c.post_json("/api/mkdir", {"path": "/esc/rel-dir/made"})
    yield "delete", c.post_json("/api/delete", {"path": "/esc/abs-dir/secret.txt"})
    yield "delete link", c.post_json("/api/delete", {"path": "/esc/rel-file"})
    yield "rename from", c.post_json("/api/rename", {"old_path": "/esc/abs-dir/secret.txt", "new_path": "/esc/stolen.txt"})
    yield "rename into", c.post_json("/api/rename", {"old_path": "/esc/inside.txt", "new_path": "/esc/rel-dir/moved.txt"})


@pytest.mark.parametrize("protocol", ["ftp", "sftp", "web"])
def test_symlink_escape_from_base_directory(server, planted, protocol):
    if protocol == "ftp":
        with RawFTP(server.ports["ftp"]).login() as c:
            for label, reply in ftp_attempts(c):
                assert reply.startswith("550"), (label, reply)
            # A listing shows the links themselves without following them.
            listing = c.data_command("LIST /esc")[1].decode()
            assert all(name in listing for name in ("rel-file", "abs-dir", "host-etc"))
            assert c.data_command("RETR /esc/ok-link")[1] == b"inside"
    elif protocol == "sftp":
        client = sftp(server.ports["sftp"])
        try:
            for label, attempt in sftp_attempts(client):
                with pytest.raises(OSError, match="permission denied"):
                    attempt()
                    pytest.fail(label)
            entries = {a.filename: a for a in client.listdir_attr("/esc")}
            assert {"rel-file", "abs-dir", "host-etc", "ok-link"} <= set(entries)
            assert stat.S_ISLNK(entries["abs-dir"].st_mode)
            assert client.open("/esc/ok-link").read() == b"inside"
        finally:
            client.close()
    else:
        c = WebClient(server.ports["web"])
        c.login()
        for label, answer in web_attempts(c):
            assert answer.status >= 400, (label, answer)
            assert SECRET not in answer.body, label
            assert str(server.dir) not in answer.body.decode(errors="replace"), label
        listing = c.get("/api/list?path=" + quote("/esc")).json
        assert {"rel-file", "abs-dir", "host-etc", "ok-link"} <= {f["name"] for f in listing["files"]}
        assert c.get("/api/download" + "/esc/ok-link").body == b"inside"
        assert SECRET not in c.get("/api/zip?path=" + quote("/esc")).body
    assert (server.root / "esc/inside.txt").read_bytes() == b"inside"
    assert not (server.root / "esc/stolen.txt").exists()


def test_link_swapped_during_reads_never_yields_outside_bytes(server, planted):
    """One thread flips a name between a file inside and a link leading out while clients of
    all three protocols read it; a bounded number of rounds, each read bounded in time."""
    root = server.root / "swap"
    root.mkdir()
    (root / "inner.bin").write_bytes(b"i" * 4096)
    target = root / "target"
    os.symlink("inner.bin", target)
    stop = threading.Event()

    def flipper():
        outside_link, inside_link = root / ".out", root / ".in"
        for _ in range(20000):
            if stop.is_set():
                return
            for src, link in (("../../outside/secret.txt", outside_link), ("inner.bin", inside_link)):
                try:
                    os.symlink(src, link)
                except FileExistsError:
                    pass
                os.replace(link, target)

    thread = threading.Thread(target=flipper, daemon=True)
    thread.start()
    seen = []
    deadline = time.monotonic() + 8
    try:
        client = sftp(server.ports["sftp"])
        web = WebClient(server.ports["web"])
        web.login()
        for _ in range(60):
            if time.monotonic() > deadline:
                break
            # A session per read: a refused RETR leaves its data connection unused.
            with RawFTP(server.ports["ftp"]).login() as ftp:
                seen.append(ftp.data_command("RETR /swap/target")[1])
            try:
                with client.open("/swap/target") as f:
                    seen.append(f.read())
            except OSError:  # refused while the name led out
                pass
            seen.append(web.get("/api/download/swap/target").body)
        client.close()
    finally:
        stop.set()
        thread.join(timeout=10)
    assert seen
    assert not any(SECRET in chunk for chunk in seen)
    assert any(chunk == b"i" * 4096 for chunk in seen)


def test_named_pipe_stalls_no_protocol(server):
    fifo = server.root / "pipe"
    os.mkfifo(fifo)
    (server.root / "plain.txt").write_bytes(b"plain")
    started = time.monotonic()
    with RawFTP(server.ports["ftp"]).login() as c:
        assert c.data_command("RETR /pipe")[0].startswith("550")
        assert c.upload("APPE /pipe", b"x")[0].startswith("550")
        assert c.upload("STOR /pipe", b"x")[0].startswith("550")
    client = sftp(server.ports["sftp"])
    try:
        for mode in ("r", "r+"):
            with pytest.raises(IOError):
                client.open("/pipe", mode)
        assert client.open("/plain.txt").read() == b"plain"
    finally:
        client.close()
    web = WebClient(server.ports["web"])
    web.login()
    assert web.get("/api/download/pipe").status >= 400
    assert web.get("/api/download/plain.txt").body == b"plain"
    # Everything above answered at once: nobody waited for a writer that never comes.
    assert time.monotonic() - started < 20
    assert fifo.exists()


# -- uploads are whole or absent ------------------------------------------------------------

OLD = b"old content that must survive\n" * 100


def entries(directory):
    return sorted(p.name for p in directory.iterdir())


def start_stor(port, name):
    """A STOR over a fresh control connection; returns (control, data socket) after 150."""
    c = RawFTP(port).login()
    _, _, data_port = c.pasv()
    data = socket.create_connection(("127.0.0.1", data_port), timeout=10)
    assert c.cmd(f"STOR {name}") == "150 Opening data connection"
    return c, data


def wait_for_bytes_on_disk(server, want, timeout=10):
    assert eventually(lambda: upload_bytes_held(server) >= want, timeout), "the upload never reached the disk"


@pytest.mark.parametrize("protocol", ["ftp", "sftp", "web"])
def test_sigkill_mid_upload_keeps_old_content(make_server, protocol):
    server = make_server().start()
    wait_sftp_ready(server)
    (server.root / "up").mkdir()
    (server.root / "up/victim.bin").write_bytes(OLD)
    # Ends in a byte no delimiter starts with, so the web's form reader, which holds back a
    # tail that could be the start of the next boundary, writes every byte of it.
    part = os.urandom(512 * 1024 - 1) + b"x"
    opened = []
    if protocol == "ftp":
        c, data = start_stor(server.ports["ftp"], "/up/victim.bin")
        data.sendall(part)
        opened += [c, data]
    elif protocol == "sftp":
        client = sftp(server.ports["sftp"])
        f = client.open("/up/victim.bin", "w")
        f.write(part)
        f.flush()
        opened += [client]
    else:
        web = WebClient(server.ports["web"])
        web.login()
        body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"new.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + part)
        conn = socket.create_connection(("127.0.0.1", server.ports["web"]), timeout=10)
        conn.sendall(f"POST /api/upload?path=/up HTTP/1.1\r\nHost: x\r\nCookie: session_id={web.session}\r\n"
                     f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {len(body) + 10**6}\r\n\r\n"
                     .encode() + body)
        opened += [conn]
    wait_for_bytes_on_disk(server, len(part))
    server.proc.kill()
    server.proc.wait(timeout=10)
    for o in opened:
        o.close()
    assert (server.root / "up/victim.bin").read_bytes() == OLD
    assert entries(server.root / "up") == ["victim.bin"]


def test_two_concurrent_stors_leave_one_whole_upload(server):
    (server.root / "race").mkdir()
    payloads = [b"A" * (3 * 1024 * 1024), b"B" * (3 * 1024 * 1024 + 1)]
    pairs = [start_stor(server.ports["ftp"], "/race/one.bin") for _ in payloads]
    chunk = 64 * 1024
    for at in range(0, len(payloads[1]), chunk):  # interleaved, chunk by chunk
        for (_, data), payload in zip(pairs, payloads):
            data.sendall(payload[at:at + chunk])
    for (c, data) in pairs:
        data.close()
    for (c, _) in pairs:
        assert c.reply() == "226 Transfer complete"
        c.close()
    assert (server.root / "race/one.bin").read_bytes() in payloads
    assert entries(server.root / "race") == ["one.bin"]


def test_interrupted_stor_publishes_what_arrived(server):
    """A client that drops the data connection midway resumes from a true prefix."""
    (server.root / "cut").mkdir()
    (server.root / "cut/f.bin").write_bytes(OLD)
    payload = os.urandom(300_000)
    c, data = start_stor(server.ports["ftp"], "/cut/f.bin")
    data.sendall(payload[:100_000])
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    data.close()  # reset, not an orderly end
    assert c.reply() in ("426 Transfer aborted", "226 Transfer complete")
    got = (server.root / "cut/f.bin").read_bytes()
    assert payload.startswith(got)
    assert c.cmd("SIZE /cut/f.bin") == f"213 {len(got)}"
    assert c.cmd(f"REST {len(got)}") == f"350 Resuming at {len(got)}"
    assert c.upload("STOR /cut/f.bin", payload[len(got):])[1] == "226 Transfer complete"
    c.close()
    assert (server.root / "cut/f.bin").read_bytes() == payload
    assert entries(server.root / "cut") == ["f.bin"]


@pytest.fixture
def small_disk(server):
    """A 20 MiB tmpfs mounted inside the root; skipped where mounting is not allowed."""
    mount = server.root / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", str(mount)], capture_output=True)
    if done.returncode != 0:
        mount.rmdir()
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode(errors='replace').strip()}")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=False)
    mount.rmdir()


def test_full_disk_upload_fails_and_leaves_nothing(server, small_disk):
    (small_disk / "keep.bin").write_bytes(OLD)
    big = b"z" * (24 * 1024 * 1024)
    with RawFTP(server.ports["ftp"]).login() as c:
        for name in ("keep.bin", "new.bin"):
            _, _, port = c.pasv()
            data = socket.create_connection(("127.0.0.1", port), timeout=10)
            assert c.cmd(f"STOR /small/{name}") == "150 Opening data connection"
            try:
                data.sendall(big)  # the server may close its end once the disk is full
            except (BrokenPipeError, ConnectionResetError):
                pass
            data.close()
            assert c.reply() == "426 Transfer aborted"
    client = sftp(server.ports["sftp"])
    try:
        with pytest.raises(IOError):
            client.putfo(io.BytesIO(big), "/small/keep.bin")
    finally:
        client.close()
    web = WebClient(server.ports["web"])
    web.login()
    answer = web.upload("/small", "web.bin", big)
    assert answer.status == 500, answer
    assert (small_disk / "keep.bin").read_bytes() == OLD
    assert entries(small_disk) == ["keep.bin"]
    assert os.statvfs(small_disk).f_bfree * os.statvfs(small_disk).f_frsize > 19 * 1024 * 1024


@pytest.fixture
def make_immutable():
    """Marks paths immutable (chattr +i), which stops root too, and clears the marks afterwards;
    skipped where the file system keeps no such mark."""
    marked = []

    def mark(path):
        done = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mark a file immutable here: {done.stderr.decode(errors='replace').strip()}")
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], check=False)


@pytest.mark.parametrize("lock_directory", [False, True], ids=["immutable file", "directory locked mid-upload"])
def test_stor_that_may_not_replace_the_file_is_refused_for_good(server, make_immutable, lock_directory):
    """A refusal that a retry meets again is a 5xx after the data, never 426 (clients retry
    a 4xx forever); the old content stays."""
    where = server.root / ("locked-dir" if lock_directory else "locked-file")
    where.mkdir()
    (where / "f.bin").write_bytes(OLD)
    if not lock_directory:
        make_immutable(where / "f.bin")
    c, data = start_stor(server.ports["ftp"], f"/{where.name}/f.bin")
    data.sendall(b"n" * 100_000)
    if lock_directory:
        wait_for_bytes_on_disk(server, 100_000)
        make_immutable(where)
    data.close()
    assert c.reply() == "550 Cannot create file"
    assert c.cmd("NOOP") == "200 NOOP ok"
    c.close()
    assert (where / "f.bin").read_bytes() == OLD
    assert entries(where) == ["f.bin"]
