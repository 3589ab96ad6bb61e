"""FTP file management and information commands against the real binary, the refusal to
remove the published root, and path escape attempts that must never reach a file beside it."""
import datetime
import os

from conftest import eventually


def test_mkd_rmd_dele(srv, ftp):
    assert ftp.cmd("MKD m/a/b/c") == '257 "/m/a/b/c" created'
    assert ftp.cmd("MKD /m/a/b/c") == '257 "/m/a/b/c" created'
    assert (srv.root / "m/a/b/c").is_dir()
    assert eventually(lambda: "Directory created: /m/a/b/c" in srv.output())
    (srv.root / "m/file.txt").write_text("x")
    (srv.root / "m/a/b/c/inner.txt").write_text("x")
    assert ftp.cmd("MKD m/file.txt") == "550 Cannot create directory"
    assert ftp.cmd("MKD") == "501 Syntax error in parameters"
    # DELE: missing, empty directory, non-empty directory, file.
    assert ftp.cmd("DELE m/missing") == "550 File not found"
    (srv.root / "m/emptydir").mkdir()
    assert ftp.cmd("DELE m/emptydir") == "250 File deleted successfully"
    assert ftp.cmd("DELE m/a") == "550 Cannot delete file"
    assert ftp.cmd("DELE m/file.txt") == "250 File deleted successfully"
    assert not (srv.root / "m/file.txt").exists()
    assert eventually(lambda: "File deleted: /m/file.txt" in srv.output())
    # RMD removes only an empty directory: content, a file or a missing path are refused.
    (srv.root / "m/plain.txt").write_text("x")
    for line in ("RMD m/a", "RMD m/a/b/c", "RMD m/plain.txt", "RMD m/never-there"):
        assert ftp.cmd(line) == "550 Cannot remove directory", line
    assert (srv.root / "m/a/b/c/inner.txt").read_text() == "x"
    assert (srv.root / "m/plain.txt").read_text() == "x"
    (srv.root / "m/a/b/c/inner.txt").unlink()
    assert ftp.cmd("RMD m/a/b/c") == "250 Directory removed successfully"
    assert not (srv.root / "m/a/b/c").exists() and (srv.root / "m/a/b").is_dir()
    assert ftp.cmd("RMD") == "501 Syntax error in parameters"


def test_root_is_never_removed(srv, ftp):
    (srv.root / "survivor.txt").write_text("still here")
    # A NUL byte would cut the host path down to the root itself.
    for line in ("RMD /", "RMD ..", "RMD .", "RMD \\", "RMD ../..//", "RMD \x00", "RMD /\x00"):
        assert ftp.cmd(line) == "550 Cannot remove directory", line
    for line in ("DELE /", "DELE ..", "DELE ."):
        assert ftp.cmd(line) == "550 Cannot delete file", line
    assert ftp.cmd("DELE \x00") == "550 File not found"
    assert ftp.cmd("CWD /") == "250 Directory changed successfully"
    assert (srv.root / "survivor.txt").read_text() == "still here"


def test_rename(srv, ftp):
    (srv.root / "docs").mkdir(exist_ok=True)
    (srv.root / "archive").mkdir(exist_ok=True)
    (srv.root / "docs/old.txt").write_text("one")
    # Both paths are resolved from the current directory (rclone moves "dir/a" to "dir/b").
    assert ftp.cmd("CWD /docs") == "250 Directory changed successfully"
    assert ftp.cmd("RNFR old.txt") == "350 Ready for destination"
    assert ftp.cmd("CWD /") == "250 Directory changed successfully"
    assert ftp.cmd("RNTO docs/new.txt") == "250 File renamed successfully"
    assert (srv.root / "docs/new.txt").read_text() == "one"
    assert eventually(lambda: "File renamed: /docs/old.txt -> /docs/new.txt" in srv.output())
    assert ftp.cmd("RNFR docs/new.txt") == "350 Ready for destination"
    assert ftp.cmd("RNTO top.txt") == "250 File renamed successfully"
    assert (srv.root / "top.txt").read_text() == "one"
    # Across directories with an absolute target.
    assert ftp.cmd("RNFR /top.txt") == "350 Ready for destination"
    assert ftp.cmd("RNTO /archive/moved.txt") == "250 File renamed successfully"
    assert (srv.root / "archive/moved.txt").read_text() == "one"
    # A failed RNTO also consumes the RNFR.
    assert ftp.cmd("RNFR /archive/moved.txt") == "350 Ready for destination"
    assert ftp.cmd("RNTO /no/such/dir/x.txt") == "550 Cannot rename file"
    assert ftp.cmd("RNTO /archive/again.txt") == "503 Bad sequence of commands (RNFR required first)"
    assert ftp.cmd("RNFR /archive/missing.txt") == "550 File not found"
    assert ftp.cmd("RNFR") == "501 Syntax error in parameters"


def test_size_and_mdtm(srv, ftp):
    (srv.root / "zero.bin").write_bytes(b"")
    (srv.root / "seven.bin").write_bytes(b"1234567")
    stamp = datetime.datetime(2024, 3, 5, 13, 7, 9, tzinfo=datetime.timezone.utc).timestamp()
    os.utime(srv.root / "seven.bin", (stamp, stamp))
    assert ftp.cmd("SIZE zero.bin") == "213 0"
    assert ftp.cmd("SIZE seven.bin") == "213 7"
    assert ftp.cmd("SIZE missing.bin") == "550 File not found"
    assert eventually(lambda: "Failed to get file info:" in srv.output())
    assert ftp.cmd("MDTM seven.bin") == "213 20240305130709"
    assert ftp.cmd("MDTM missing.bin") == "550 File not found"
    assert ftp.cmd("SIZE") == "501 Syntax error in parameters"


def test_mfmt_sets_the_modification_time(srv, ftp):
    (srv.root / "mfmt").mkdir()
    (srv.root / "mfmt/a file.txt").write_bytes(b"x")
    assert ftp.cmd("CWD /mfmt") == "250 Directory changed successfully"
    assert ftp.cmd("MFMT 20240305130709 a file.txt") == "213 Modify=20240305130709; a file.txt"
    assert ftp.cmd("MDTM a file.txt") == "213 20240305130709"
    assert (srv.root / "mfmt/a file.txt").stat().st_mtime == datetime.datetime(
        2024, 3, 5, 13, 7, 9, tzinfo=datetime.timezone.utc).timestamp()
    # A fraction of a second is kept to the host's precision; a directory takes a time too.
    assert ftp.cmd("MFMT 19991231235959.25 /mfmt") == "213 Modify=19991231235959.25; /mfmt"
    assert (srv.root / "mfmt").stat().st_mtime_ns % 1_000_000_000 == 250_000_000
    assert eventually(lambda: "Modification time set: /mfmt/a file.txt 20240305130709" in srv.output())
    cases = {
        "MFMT": "501 Syntax error in parameters",
        "MFMT 20240305130709": "501 Syntax error in parameters",
        "MFMT 2024030513070 a file.txt": "501 Syntax error in parameters",
        "MFMT 20241305130709 a file.txt": "501 Syntax error in parameters",
        "MFMT 20240305130709 missing.txt": "550 File not found",
        "MFMT 20240305130709 /mfmt/out/passwd": "550 Cannot set modification time",
    }
    os.symlink("/etc", srv.root / "mfmt/out")  # a link that leads out of the root
    for line, expected in cases.items():
        assert ftp.cmd(line) == expected, line
    assert ftp.cmd("MDTM a file.txt") == "213 20240305130709"


def test_site_chmod_sets_permission_bits(srv, ftp):
    (srv.root / "chmod").mkdir()
    target = srv.root / "chmod/some file"
    target.write_bytes(b"x")
    cases = [("SITE CHMOD 600 /chmod/some file", "200 SITE CHMOD command ok", 0o600),
             ("site chmod 0755 chmod/some file", "200 SITE CHMOD command ok", 0o755),
             ("SITE CHMOD 4777 /chmod/some file", "200 SITE CHMOD command ok", 0o777),  # setuid never set
             ("SITE CHMOD 888 /chmod/some file", "501 Syntax error in parameters", 0o777),
             ("SITE CHMOD u+x /chmod/some file", "501 Syntax error in parameters", 0o777),
             ("SITE CHMOD 644", "501 Syntax error in parameters", 0o777),
             ("SITE CHMOD", "501 Syntax error in parameters", 0o777),
             ("SITE CHMOD 644 /chmod/missing", "550 File not found", 0o777),
             ("SITE CHMOD 644 /chmod/out/passwd", "550 SITE CHMOD command failed", 0o777)]
    os.symlink("/etc", srv.root / "chmod/out")  # a link that leads out of the root
    for line, expected, mode in cases:
        assert ftp.cmd(line) == expected, line
        assert target.stat().st_mode & 0o7777 == mode, line
    assert ftp.cmd("SITE CHMOD 700 /chmod") == "200 SITE CHMOD command ok"
    assert (srv.root / "chmod").stat().st_mode & 0o7777 == 0o700
    assert eventually(lambda: "Mode changed: /chmod/some file 600" in srv.output())


def test_escape_attempts_never_reach_a_file_beside_the_root(srv, ftp):
    beside = srv.root.parent / "beside.txt"
    beside.write_text("outside the published tree")
    before = beside.stat()
    attempts = ["../beside.txt", "/../beside.txt", "..\\beside.txt", "\\..\\..\\beside.txt",
                "a/../../beside.txt", "./../../../beside.txt", "..%2fbeside.txt"]
    for path in attempts:
        assert ftp.cmd(f"SIZE {path}") == "550 File not found", path
        assert ftp.cmd(f"MDTM {path}") == "550 File not found", path
        assert ftp.cmd(f"RETR {path}") == "550 File not found", path
        assert ftp.cmd(f"DELE {path}") == "550 File not found", path
        assert ftp.cmd(f"RNFR {path}") == "550 File not found", path
        # A missing entry, or a refused top-level name beginning with two dots.
        assert ftp.cmd(f"MFMT 20000101000000 {path}").startswith("550 "), path
        assert ftp.cmd(f"SITE CHMOD 000 {path}").startswith("550 "), path
    after = beside.stat()
    assert (after.st_mode, after.st_mtime_ns) == (before.st_mode, before.st_mtime_ns)
    assert ftp.cmd("CWD ../..") == "250 Directory changed successfully"
    assert ftp.cmd("PWD") == '257 "/" is the current directory'
    # An upload aimed outside lands inside the root.
    assert ftp.upload("STOR ../beside.txt", b"replaced?")[1] == "226 Transfer complete"
    assert beside.read_text() == "outside the published tree"
    assert (srv.root / "beside.txt").read_bytes() == b"replaced?"
    # A name that merely starts with two dots is an ordinary name inside the root.
    assert ftp.cmd("MKD /..cache") == '257 "/..cache" created'
    assert (srv.root / "..cache").is_dir()
