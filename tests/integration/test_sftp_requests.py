"""SFTP requests against the real binary: status codes, paging, transfers, file commands,
path escapes, and the bounds and open flags the server enforces."""
import hashlib
import io
import os
import stat
import struct

import pytest

from conftest import eventually
from sftp_client import (EOF, FAILURE, FXF_APPEND, FXF_CREAT, FXF_EXCL, FXF_READ, FXF_TRUNC, FXF_WRITE,
                         FXP_FSETSTAT, FXP_FSTAT, FXP_MKDIR, FXP_OPENDIR, FXP_READDIR, FXP_READLINK,
                         FXP_REALPATH, FXP_REMOVE, FXP_RENAME, FXP_RMDIR, FXP_SETSTAT, FXP_STAT,
                         FXP_SYMLINK, NO_SUCH_FILE, OK, RawSftp, openssh_sftp, s, sftp, wait_sftp_ready)


@pytest.fixture(scope="module")
def server(shared_server):
    wait_sftp_ready(shared_server)
    return shared_server


@pytest.fixture
def raw(server):
    client = RawSftp(server.ports["sftp"])
    yield client
    client.close()


@pytest.fixture
def client(server):
    c = sftp(server.ports["sftp"])
    yield c
    c.close()


def test_version_3_with_extensions(raw):
    expected = struct.pack(">I", 3) + b"".join(
        s(name) + s(version) for name, version in [
            ("posix-rename@openssh.com", "1"), ("statvfs@openssh.com", "2"), ("fstatvfs@openssh.com", "2"),
            ("hardlink@openssh.com", "1"), ("fsync@openssh.com", "1"), ("limits@openssh.com", "1")])
    assert raw.version_body == expected


def test_limits_announce_the_handle_cap(raw):
    # 256 KiB of data plus room for its header, 32 KiB reads, and the default cap of handles.
    assert raw.limits() == (256 * 1024 + 1024, 32768, 256 * 1024, 1024)


@pytest.mark.parametrize("path,expected", [(".", "/"), ("", "/"), ("a/../b//c/.", "/b/c"), ("/../../x", "/x"),
                                           ("..\\..\\etc", "/etc")])
def test_realpath(raw, path, expected):
    assert raw.path_request(FXP_REALPATH, path) == ("name", [(expected, expected, {"flags": 0})])


def read_pages(raw, path, most, between=lambda page: None):
    """Opens the directory and reads it page by page up to its end (at most `most` pages),
    calling `between` after each page; returns the pages' names and closes the handle."""
    kind, handle = raw.path_request(FXP_OPENDIR, path)
    assert kind == "handle"
    pages = []
    for page in range(most):
        reply = raw.request(FXP_READDIR, s(handle))
        if reply[0] != "name":
            assert reply[:2] == ("status", EOF)
            break
        pages.append([n for n, _, _ in reply[1]])
        between(page)
    else:
        raise AssertionError("the listing did not end")
    assert raw.close_handle(handle) == ("status", OK, "")
    return pages


def test_readdir_pages_of_100(server, raw):
    d = server.root / "paging"
    d.mkdir()
    for i in range(250):
        (d / f"entry{i:03}").write_text("x")
    pages = read_pages(raw, "/paging", 5)
    names = [n for page in pages for n in page]
    assert [len(page) for page in pages] == [100, 100, 50]
    # In the order the directory keeps them, each once.
    assert sorted(names) == [f"entry{i:03}" for i in range(250)]


def test_readdir_of_a_changing_folder_ends_and_never_repeats(server, raw):
    d = server.root / "changing"
    d.mkdir()
    for i in range(500):
        (d / f"old{i:03}").write_text("x")

    def come_and_go(page):  # between pages, entries come and go
        for i in range(10):
            (d / f"new{page:02}-{i}").write_text("x")
            (d / f"old{499 - page * 10 - i:03}").unlink()

    names = [n for page in read_pages(raw, "/changing", 20, come_and_go) for n in page]
    assert len(names) == len(set(names))
    # Entries there from the open to the end were all listed.
    assert {f"old{i:03}" for i in range(300)} <= set(names)


def test_long_names_and_attributes(server, raw):
    (server.root / "ls").mkdir()
    (server.root / "ls" / "f.txt").write_bytes(b"12345")
    os.chmod(server.root / "ls" / "f.txt", 0o640)
    (server.root / "ls" / "sub").mkdir()
    _, handle = raw.path_request(FXP_OPENDIR, "/ls")
    _, entries = raw.request(FXP_READDIR, s(handle))
    by_name = {n: (long, attrs) for n, long, attrs in entries}
    long, attrs = by_name["f.txt"]
    assert long.startswith("-rw-r-----    1 root     root            5 ")
    assert long.endswith(" f.txt")
    assert attrs["flags"] == 1 | 4 | 8
    assert attrs["size"] == 5
    assert attrs["permissions"] == stat.S_IFREG | 0o640
    assert attrs["mtime"] == attrs["atime"] == int((server.root / "ls" / "f.txt").stat().st_mtime)
    assert by_name["sub"][0].startswith("drwxr-xr-x    0 root     root     ")


def test_status_codes_of_the_table(server, raw):
    (server.root / "codes").mkdir()
    (server.root / "codes" / "a.txt").write_text("a")
    os.symlink("/etc", server.root / "codes" / "out")  # a link that leads out of the root
    cases = [
        (lambda: raw.path_request(FXP_STAT, "/codes/missing"), (NO_SUCH_FILE, "file does not exist")),
        (lambda: raw.path_request(FXP_STAT, "/codes/out/passwd"), (FAILURE, "permission denied")),
        (lambda: raw.open("/codes/missing", FXF_READ), (NO_SUCH_FILE, "file does not exist")),
        (lambda: raw.open("/codes/a.txt", 0), (FAILURE, "bad file flags")),
        (lambda: raw.path_request(FXP_REMOVE, "/codes/missing"), (NO_SUCH_FILE, "file does not exist")),
        (lambda: raw.request(FXP_RENAME, s("/codes/missing") + s("/codes/b")), (NO_SUCH_FILE, "file does not exist")),
        (lambda: raw.request(FXP_SYMLINK, s("/codes/link") + s("/codes/a.txt")), (FAILURE, "unsupported method: Symlink")),
        (lambda: raw.path_request(FXP_RMDIR, "/"), (FAILURE, "permission denied")),
        (lambda: raw.path_request(FXP_REMOVE, "/"), (FAILURE, "permission denied")),
        (lambda: raw.path_request(FXP_RMDIR, "/codes/../.."), (FAILURE, "permission denied")),
        (lambda: raw.request(FXP_FSTAT, s("9999")), (FAILURE, "invalid handle")),
    ]
    for call, (code, message) in cases:
        assert call() == ("status", code, message)
    assert (server.root / "codes" / "a.txt").read_text() == "a"
    assert not (server.root / "codes" / "link").exists()


def test_read_replies_capped_at_32768_then_eof(server, raw):
    data = os.urandom(100_000)
    (server.root / "capped.bin").write_bytes(data)
    _, handle = raw.open("/capped.bin", FXF_READ)
    assert handle.isdigit()
    got = b""
    sizes = []
    while len(got) < len(data):
        kind, chunk = raw.read(handle, len(got), 65536)
        assert kind == "data"
        sizes.append(len(chunk))
        got += chunk
    assert sizes == [32768, 32768, 32768, 1696]
    assert got == data
    assert raw.read(handle, 100_000, 10) == ("status", EOF, "EOF")
    assert raw.close_handle(handle) == ("status", OK, "")


def test_paramiko_round_trip_with_concurrent_reads(server, client):
    data = os.urandom(3 * 1024 * 1024 + 12345)
    client.putfo(io.BytesIO(data), "/rt/../roundtrip.bin")
    assert hashlib.sha256((server.root / "roundtrip.bin").read_bytes()).digest() == hashlib.sha256(data).digest()
    out = io.BytesIO()
    client.getfo("/roundtrip.bin", out)  # prefetch keeps many reads in flight
    assert out.getvalue() == data

    # Several handles on the same file with their reads in flight at once.
    files = []
    for n in range(4):
        f = client.open("/roundtrip.bin", "rb")
        f.seek(n * 700_000)
        f.prefetch(1_000_000)
        files.append(f)
    for n, f in enumerate(files):
        assert f.read(1_000_000) == data[n * 700_000:n * 700_000 + 1_000_000]
        f.close()


def test_openssh_round_trip_of_random_data(server, tmp_path):
    data = os.urandom(5 * 1024 * 1024 + 7)
    (tmp_path / "src.bin").write_bytes(data)
    result = openssh_sftp(server.ports["sftp"], "put src.bin /ossh.bin\nget /ossh.bin back.bin\n", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (server.root / "ossh.bin").read_bytes() == data
    assert (tmp_path / "back.bin").read_bytes() == data


def test_file_commands(server, client):
    client.mkdir("/cmds")
    raw_ok = RawSftp(server.ports["sftp"])
    try:
        assert raw_ok.request(FXP_MKDIR, s("/cmds") + struct.pack(">I", 0)) == ("status", OK, "")  # existing: fine
        assert raw_ok.request(FXP_MKDIR, s("/cmds/a/b/c") + struct.pack(">I", 0)) == ("status", OK, "")
    finally:
        raw_ok.close()
    assert (server.root / "cmds" / "a" / "b" / "c").is_dir()

    client.putfo(io.BytesIO(b"one"), "/cmds/one.txt")
    client.putfo(io.BytesIO(b"two"), "/cmds/two.txt")
    client.rename("/cmds/one.txt", "/cmds/two.txt")  # replaces the target
    assert (server.root / "cmds" / "two.txt").read_bytes() == b"one"
    with pytest.raises(IOError):
        client.rename("/cmds/missing", "/cmds/x")

    client.putfo(io.BytesIO(b"x"), "/cmds/a/file.txt")
    for path in ("/cmds/a", "/cmds/a/b", "/cmds/a/file.txt"):  # content, a nested one, a file
        with pytest.raises(IOError):
            client.rmdir(path)
    assert (server.root / "cmds" / "a" / "file.txt").read_bytes() == b"x"
    assert (server.root / "cmds" / "a" / "b" / "c").is_dir()
    client.rmdir("/cmds/a/b/c")
    assert not (server.root / "cmds" / "a" / "b" / "c").exists()
    client.mkdir("/cmds/empty")
    client.remove("/cmds/empty")  # an empty directory
    assert not (server.root / "cmds" / "empty").exists()
    client.remove("/cmds/two.txt")
    with pytest.raises(FileNotFoundError):
        client.remove("/cmds/two.txt")


def test_setstat_and_fsetstat_apply_permissions_times_and_size(server, client, raw):
    f = server.root / "perm.txt"
    f.write_text("perm")
    os.chmod(f, 0o644)
    client.chmod("/perm.txt", 0o777)
    client.utime("/perm.txt", (1_000_000, 2_000_000))
    after = f.stat()
    assert (stat.S_IMODE(after.st_mode), after.st_atime, after.st_mtime) == (0o777, 1_000_000, 2_000_000)
    assert raw.request(FXP_SETSTAT, s("/perm.txt") + struct.pack(">IQ", 1, 2)) == ("status", OK, "")
    assert f.read_text() == "pe"
    _, handle = raw.open("/perm.txt", FXF_READ)
    assert raw.request(FXP_FSETSTAT, s(handle) + struct.pack(">II", 4, 0o600)) == ("status", OK, "")
    assert stat.S_IMODE(f.stat().st_mode) == 0o600
    # A read-only handle cannot change the size; the failure has its status.
    kind, code, _ = raw.request(FXP_FSETSTAT, s(handle) + struct.pack(">IQ", 1, 0))
    assert (kind, code) == ("status", FAILURE)
    kind, attrs = raw.request(FXP_FSTAT, s(handle))
    assert kind == "attrs" and attrs["size"] == 2
    with pytest.raises(FileNotFoundError):
        client.chmod("/missing.txt", 0o600)


def test_symlink_refused_readlink_answers_own_name(server, client, raw):
    (server.root / "docs").mkdir(exist_ok=True)
    (server.root / "docs" / "a.txt").write_text("a")
    with pytest.raises(IOError, match="unsupported method: Symlink"):
        client.symlink("/docs/a.txt", "/docs/link")
    assert raw.path_request(FXP_READLINK, "/docs/a.txt") == ("name", [("a.txt", "a.txt", {"flags": 0})])
    assert client.stat("/").st_mode & stat.S_IFDIR


def test_path_escapes_stay_in_the_root(server, raw):
    outside = server.dir / "outside.txt"
    outside.write_text("secret")
    for path in ["../outside.txt", "/../outside.txt", "..\\outside.txt", "/a/../../../outside.txt"]:
        reply = raw.open(path, FXF_READ)
        assert reply == ("status", NO_SUCH_FILE, "file does not exist"), path
    reply = raw.open("/../../upload.txt", FXF_WRITE | FXF_CREAT | FXF_TRUNC)
    assert reply[0] == "handle"
    raw.close_handle(reply[1])
    assert (server.root / "upload.txt").exists()
    assert not (server.dir / "upload.txt").exists()
    assert outside.read_text() == "secret"


def test_write_opens_honour_client_flags(server, raw):
    f = server.root / "flags.txt"
    f.write_bytes(b"0123456789")
    # Without TRUNC the content stays (a resumed upload writes on at its offset).
    _, h = raw.open("/flags.txt", FXF_WRITE)
    assert raw.write(h, 10, b"AB") == ("status", OK, "")
    raw.close_handle(h)
    assert f.read_bytes() == b"0123456789AB"
    # EXCL fails on an existing file.
    assert raw.open("/flags.txt", FXF_WRITE | FXF_CREAT | FXF_EXCL)[:2] == ("status", FAILURE)
    # APPEND writes at the end whatever the offset.
    _, h = raw.open("/flags.txt", FXF_WRITE | FXF_APPEND)
    assert raw.write(h, 0, b"+") == ("status", OK, "")
    raw.close_handle(h)
    assert f.read_bytes() == b"0123456789AB+"
    # TRUNC empties.
    _, h = raw.open("/flags.txt", FXF_WRITE | FXF_CREAT | FXF_TRUNC)
    raw.close_handle(h)
    assert f.read_bytes() == b""
    # A write open of a missing file without CREAT fails.
    assert raw.open("/nothere.txt", FXF_WRITE) == ("status", NO_SUCH_FILE, "file does not exist")
    assert not (server.root / "nothere.txt").exists()


@pytest.mark.parametrize("length", [0, 256 * 1024 + 1024 + 1, 0x7FFFFFFF])
def test_bad_declared_length_ends_only_that_session(server, length):
    victim = RawSftp(server.ports["sftp"])
    bystander = RawSftp(server.ports["sftp"])
    try:
        victim.send_raw(struct.pack(">I", length) + b"\x11" * 16)
        with pytest.raises((EOFError, OSError)):
            victim.recv_packet()
        assert bystander.path_request(FXP_REALPATH, ".")[0] == "name"
    finally:
        victim.close()
        bystander.close()
    assert server.proc.poll() is None


def test_largest_allowed_write_is_accepted(server, raw):
    _, h = raw.open("/big-write.bin", FXF_WRITE | FXF_CREAT | FXF_TRUNC)
    data = os.urandom(256 * 1024)
    assert raw.write(h, 0, data) == ("status", OK, "")
    raw.close_handle(h)
    assert (server.root / "big-write.bin").read_bytes() == data


def test_disconnect_mid_upload_keeps_written_data(server):
    raw = RawSftp(server.ports["sftp"])
    _, h = raw.open("/interrupted.bin", FXF_WRITE | FXF_CREAT | FXF_TRUNC)
    assert raw.write(h, 0, b"first half") == ("status", OK, "")
    raw.close()
    # The upload takes its name once the server has seen the session end.
    assert eventually(lambda: (server.root / "interrupted.bin").exists())
    assert (server.root / "interrupted.bin").read_bytes() == b"first half"
