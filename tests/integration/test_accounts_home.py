"""Accounts: a home directory that becomes the user's "/" on every protocol."""
from urllib.parse import quote

import paramiko
import pytest

from conftest import Server, default_config, make_ports
from ftp_client import RawFTP
from sftp_client import openssh_sftp, transport, wait_sftp_ready
from test_accounts import ftp_login, sftp_login, web_login
from web_client import WebClient, multipart_body


@pytest.fixture(scope="module")
def home_server(tmp_path_factory):
    ports = make_ports()
    sections = default_config(ports)
    sections["users"] = {"admin": "secret", "boxed": "boxpw", "fresh": "freshpw", "looker": "lookpw"}
    sections["user:boxed"] = {"home": "/boxes/boxed"}
    sections["user:fresh"] = {"home": "new/home/"}
    sections["user:looker"] = {"read_only": "true", "home": "boxes\\boxed"}
    server = Server(tmp_path_factory.mktemp("homes"), sections=sections, ports=ports)
    root = server.root
    (root / "boxes" / "boxed" / "sub").mkdir(parents=True)
    (root / "boxes" / "other").mkdir()
    (root / "secret.txt").write_bytes(b"secret")
    (root / "boxes" / "other" / "theirs.txt").write_bytes(b"theirs")
    (root / "boxes" / "boxed" / "mine.txt").write_bytes(b"mine")
    # Links planted in the home, leading out of it by every route: to the home's parent, to
    # a file of the root by a relative and an absolute host path, and from a subfolder into
    # another part of the root.
    home = root / "boxes" / "boxed"
    (home / "up").symlink_to("..")
    (home / "rel.txt").symlink_to("../../secret.txt")
    (home / "abs.txt").symlink_to(root / "secret.txt")
    (home / "sub" / "peer").symlink_to("../../other")
    # A link that stays inside the home is an ordinary name.
    (home / "sub" / "back.txt").symlink_to("../mine.txt")
    server.start()
    wait_sftp_ready(server)
    yield server
    server.stop()


ESCAPES = ["/secret.txt", "../secret.txt", "/../../secret.txt", "sub/../../secret.txt", "rel.txt", "abs.txt",
           "up/other/theirs.txt", "sub/peer/theirs.txt", "/boxes/other/theirs.txt", "\\..\\secret.txt"]


def tree(server):
    return sorted(str(p.relative_to(server.root)) for p in server.root.rglob("*"))


def test_home_is_root_over_ftp(home_server):
    with RawFTP(home_server.ports["ftp"]) as ftp:
        ftp.login("boxed", "boxpw")
        assert ftp.cmd("PWD") == '257 "/" is the current directory'
        first, data, last = ftp.data_command("RETR mine.txt")
        assert data == b"mine"
        assert ftp.data_command("RETR sub/back.txt")[1] == b"mine"
        for path in ESCAPES:
            first, data, last = ftp.data_command(f"RETR {path}")
            assert first.startswith("550") and data == b"", (path, first)
        assert ftp.cmd("CWD ..").startswith("250")
        assert ftp.cmd("PWD") == '257 "/" is the current directory'
        for path in ["up", "sub/peer", "/boxes"]:
            assert ftp.cmd(f"CWD {path}").startswith("550"), path
        first, listing, last = ftp.data_command("NLST /..")
        assert b"mine.txt" in listing and b"secret" not in listing
        first, reply = ftp.upload("STOR /../made.txt", b"made")
        assert reply.startswith("226")
        # Nothing is written through a link that leads out, nor moved out by a rename.
        assert ftp.upload("STOR up/other/planted.txt", b"x")[0].startswith("550")
        assert ftp.cmd("MKD sub/peer/planted").startswith("550")
        assert ftp.cmd("RNFR mine.txt").startswith("350")
        assert ftp.cmd("RNTO up/other/moved.txt").startswith("550")
    assert (home_server.root / "boxes" / "boxed" / "made.txt").read_bytes() == b"made"
    assert not (home_server.root / "made.txt").exists()
    assert sorted(p.name for p in (home_server.root / "boxes" / "other").iterdir()) == ["theirs.txt"]
    (home_server.root / "boxes" / "boxed" / "made.txt").unlink()


def test_home_is_root_over_sftp(home_server):
    t = transport(home_server.ports["sftp"], "boxed", "boxpw")
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        assert sftp.normalize("..") == "/"
        assert "mine.txt" in sftp.listdir("/") and "secret.txt" not in sftp.listdir("/..")
        with sftp.open("/mine.txt") as f:
            assert f.read() == b"mine"
        for path in ESCAPES:
            with pytest.raises(IOError):
                with sftp.open(path) as f:
                    f.read()
                pytest.fail(f"{path} was readable")
        for leave in [lambda: sftp.listdir("/up"), lambda: sftp.stat("/sub/peer/theirs.txt"),
                      lambda: sftp.open("/up/other/planted.txt", "w"), lambda: sftp.mkdir("/sub/peer/planted"),
                      lambda: sftp.rename("/mine.txt", "/up/moved.txt")]:
            with pytest.raises(IOError):
                leave()
        with sftp.open("/../put.txt", "w") as f:
            f.write(b"put")
    finally:
        t.close()
    assert (home_server.root / "boxes" / "boxed" / "put.txt").read_bytes() == b"put"
    assert sorted(p.name for p in (home_server.root / "boxes" / "other").iterdir()) == ["theirs.txt"]
    (home_server.root / "boxes" / "boxed" / "put.txt").unlink()
    # OpenSSH's client sees the home as "/" as well.
    result = openssh_sftp(home_server.ports["sftp"], "pwd\nls /\n", user="boxed", password="boxpw")
    assert "Remote working directory: /\n" in result.stdout and "mine.txt" in result.stdout, result
    assert "secret.txt" not in result.stdout


def test_home_is_root_over_web(home_server):
    web = WebClient(home_server.ports["web"])
    web.login("boxed", "boxpw")
    names = [e["name"] for e in web.get("/api/list?path=/").json["files"]]
    assert "mine.txt" in names and "secret.txt" not in names
    assert [e["name"] for e in web.get("/api/list?path=/..").json["files"]] == names
    assert web.get("/api/download/mine.txt").body == b"mine"
    for path in ESCAPES:
        target = "/api/download/" + "/".join(quote(p) for p in path.lstrip("/").split("/"))
        answer = web.get(target)
        assert answer.status in (400, 403, 404, 500) and b"secret" not in answer.body, (path, answer)
        assert b"theirs" not in answer.body, (path, answer)
    assert web.get("/api/list?path=/up").status != 200
    assert web.get("/api/list?path=/sub/peer").status != 200
    assert web.post_json("/api/mkdir", {"path": "/../made-dir"}).status == 200
    assert web.post_json("/api/mkdir", {"path": "/sub/peer/planted"}).status != 200
    body, ctype = multipart_body([("file", "planted.txt", b"x")])
    assert web.request("POST", "/api/upload?path=/up/other", body=body,
                       headers={"Content-Type": ctype}).status != 200
    assert web.post_json("/api/rename", {"oldPath": "/mine.txt", "newPath": "/up/moved.txt"}).status != 200
    assert (home_server.root / "boxes" / "boxed" / "made-dir").is_dir()
    assert not (home_server.root / "made-dir").exists()
    assert sorted(p.name for p in (home_server.root / "boxes" / "other").iterdir()) == ["theirs.txt"]
    (home_server.root / "boxes" / "boxed" / "made-dir").rmdir()


def test_read_only_user_in_a_home(home_server):
    """A home written with backslashes, combined with read_only."""
    before = tree(home_server)
    with RawFTP(home_server.ports["ftp"]) as ftp:
        ftp.login("looker", "lookpw")
        assert ftp.data_command("RETR /mine.txt")[1] == b"mine"
        assert ftp.data_command("RETR /../secret.txt")[0].startswith("550")
        for command in ["DELE /mine.txt", "MKD /x", "RNFR /mine.txt"]:
            assert ftp.cmd(command) == "550 Permission denied", command
    t = transport(home_server.ports["sftp"], "looker", "lookpw")
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        assert "mine.txt" in sftp.listdir("/")
        with pytest.raises(PermissionError):
            sftp.open("/new.txt", "w")
        with pytest.raises(IOError):
            sftp.open("/rel.txt").read()
    finally:
        t.close()
    web = WebClient(home_server.ports["web"])
    web.login("looker", "lookpw")
    assert "mine.txt" in [e["name"] for e in web.get("/api/list?path=/").json["files"]]
    answer = web.post_json("/api/mkdir", {"path": "/x"})
    assert (answer.status, answer.json) == (403, {"error": "该用户没有写入权限"})
    assert tree(home_server) == before


@pytest.mark.parametrize("protocol", ["sftp", "ftp", "web"])
def test_missing_home_is_created_at_login(home_server, protocol):
    created = home_server.root / "new" / "home"
    if created.exists():
        created.rmdir()
        created.parent.rmdir()
    assert {"ftp": ftp_login, "sftp": sftp_login, "web": web_login}[protocol](home_server, "fresh", "freshpw")
    assert created.is_dir()
