"""Accounts: hashed passwords on every protocol."""
import ftplib
import os
import subprocess

import paramiko
import pytest

from conftest import Server, default_config, make_ports
from sftp_client import transport, wait_sftp_ready
from web_client import WebClient

PASSWORD = "s3cret word"


def mkpasswd(method, password=PASSWORD):
    return subprocess.run(["mkpasswd", "--stdin", f"--method={method}"], input=password, capture_output=True,
                          text=True, check=True, timeout=30).stdout.strip()


def openssl_sha512(password=PASSWORD):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


@pytest.fixture(scope="module")
def hashed_server(tmp_path_factory):
    ports = make_ports()
    sections = default_config(ports)
    yescrypt = mkpasswd("yescrypt")
    sections["users"] = {
        "yes": yescrypt,
        "bcrypt": mkpasswd("bcrypt"),
        "sha": openssl_sha512(),
        "plain": PASSWORD,
        # A damaged hash locks its user out, whatever is typed.
        "broken": yescrypt[:-4],
    }
    server = Server(tmp_path_factory.mktemp("hashed"), sections=sections, ports=ports).start()
    wait_sftp_ready(server)
    yield server, yescrypt
    server.stop()


def ftp_login(server, user, password):
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.ports["ftp"], timeout=20)
        try:
            ftp.login(user, password)
        except ftplib.error_perm as e:
            assert str(e).startswith("530"), e
            return False
        return True


def sftp_login(server, user, password):
    t = transport(server.ports["sftp"], auth=False)
    try:
        t.auth_password(user, password)
        return t.is_authenticated()
    except paramiko.AuthenticationException:
        return False
    finally:
        t.close()


def web_login(server, user, password):
    answer = WebClient(server.ports["web"]).post_json("/api/login", {"username": user, "password": password})
    assert answer.status in (200, 401), answer
    return answer.status == 200


LOGINS = {"ftp": ftp_login, "sftp": sftp_login, "web": web_login}


@pytest.mark.parametrize("protocol", sorted(LOGINS))
def test_hashed_passwords_log_in_on_every_protocol(hashed_server, protocol):
    server, yescrypt = hashed_server
    login = LOGINS[protocol]
    cases = [
        ("yes", PASSWORD, True),
        ("bcrypt", PASSWORD, True),
        ("sha", PASSWORD, True),
        ("plain", PASSWORD, True),
        ("yes", PASSWORD.upper(), False),
        ("sha", PASSWORD[:-1], False),
        # The hash text is not a password.
        ("yes", yescrypt, False),
        ("broken", PASSWORD, False),
        ("nobody", PASSWORD, False),
    ]
    got = [(user, password, login(server, user, password)) for user, password, _ in cases]
    assert got == cases


# -- read-only users and SSH keys ---------------------------------------------------------

MODE, MTIME = 0o644, 1_600_000_000

KEY_TYPES = {"ed25519": ["-t", "ed25519"], "ecdsa": ["-t", "ecdsa", "-b", "256"], "rsa": ["-t", "rsa", "-b", "2048"]}


def keygen(directory, name, args):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", name, "-f", str(path), *args], check=True, timeout=60,
                   stdin=subprocess.DEVNULL)
    return path


@pytest.fixture(scope="module")
def accounts_server(tmp_path_factory):
    keys = tmp_path_factory.mktemp("keys")
    made = {kind: keygen(keys, f"id_{kind}", args) for kind, args in KEY_TYPES.items()}
    made["stranger"] = keygen(keys, "id_stranger", KEY_TYPES["ed25519"])
    # The file holds every kind but the stranger's, between a comment, a blank line and a
    # line with options (skipped).
    lines = ["# keys of keyed", ""] + [(made[k].with_suffix(".pub")).read_text().strip() for k in KEY_TYPES]
    lines.insert(3, 'from="127.0.0.1" ' + made["stranger"].with_suffix(".pub").read_text().strip())
    (keys / "authorized_keys").write_text("\n".join(lines) + "\n")

    ports = make_ports()
    sections = default_config(ports)
    sections["users"] = {"admin": "secret", "reader": "readpw", "keyed": "keypw"}
    sections["user:reader"] = {"read_only": "true"}
    sections["user:keyed"] = {"authorized_keys": str(keys / "authorized_keys")}
    server = Server(tmp_path_factory.mktemp("accounts"), sections=sections, ports=ports)
    (server.root / "docs").mkdir(parents=True)
    (server.root / "docs" / "readme.txt").write_bytes(b"read me\n")
    os.chmod(server.root / "docs" / "readme.txt", MODE)
    os.utime(server.root / "docs" / "readme.txt", (MTIME, MTIME))
    server.start()
    wait_sftp_ready(server)
    yield server, made
    server.stop()


def test_read_only_user_over_ftp(accounts_server):
    from ftp_client import RawFTP
    server, _ = accounts_server
    with RawFTP(server.ports["ftp"]) as ftp:
        ftp.login("reader", "readpw")
        first, listing, last = ftp.data_command("NLST /docs")
        assert first.startswith("150") and last.startswith("226") and b"readme.txt" in listing
        first, data, last = ftp.data_command("RETR /docs/readme.txt")
        assert data == b"read me\n" and last.startswith("226")
        for command in ["STOR /docs/new.txt", "APPE /docs/readme.txt", "DELE /docs/readme.txt", "MKD /made",
                        "RMD /docs", "RNFR /docs/readme.txt", "RNTO /docs/moved.txt",
                        "MFMT 20200101000000 /docs/readme.txt", "SITE CHMOD 600 /docs/readme.txt"]:
            assert ftp.cmd(command) == "550 Permission denied", command
        assert ftp.cmd("CWD /docs").startswith("250")
    assert sorted(p.name for p in server.root.rglob("*")) == ["docs", "readme.txt"]
    assert (server.root / "docs" / "readme.txt").read_bytes() == b"read me\n"
    assert (server.root / "docs" / "readme.txt").stat().st_mode & 0o777 == MODE
    assert (server.root / "docs" / "readme.txt").stat().st_mtime == MTIME


@pytest.mark.parametrize("user,password,file_perm,dir_perm", [("admin", "secret", "adfrw", "cdeflmp"),
                                                               ("reader", "readpw", "r", "el")])
def test_machine_listings_claim_only_the_accounts_rights(accounts_server, user, password, file_perm, dir_perm):
    from ftp_client import RawFTP
    server, _ = accounts_server
    with RawFTP(server.ports["ftp"]) as ftp:
        ftp.login(user, password)
        listing = ftp.data_command("MLSD /")[1].decode().split("\r\n")
        assert any(line.endswith(f";perm={dir_perm}; docs") for line in listing), listing
        assert ftp.data_command("MLSD /docs")[1].decode().endswith(f";perm={file_perm}; readme.txt\r\n")
        assert f";perm={file_perm}; /docs/readme.txt\r\n" in ftp.cmd("MLST /docs/readme.txt")


def test_read_only_user_over_sftp(accounts_server):
    server, _ = accounts_server
    t = transport(server.ports["sftp"], "reader", "readpw")
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        assert sftp.listdir("/docs") == ["readme.txt"]
        with sftp.open("/docs/readme.txt") as f:
            assert f.read() == b"read me\n"
        changes = [
            lambda: sftp.open("/docs/new.txt", "w"),
            lambda: sftp.open("/docs/readme.txt", "a"),
            lambda: sftp.open("/docs/readme.txt", "r+"),
            lambda: sftp.remove("/docs/readme.txt"),
            lambda: sftp.mkdir("/made"),
            lambda: sftp.rmdir("/docs"),
            lambda: sftp.rename("/docs/readme.txt", "/moved.txt"),
            lambda: sftp.chmod("/docs/readme.txt", 0o600),
            lambda: sftp.utime("/docs/readme.txt", (0, 0)),
            lambda: sftp.truncate("/docs/readme.txt", 0),
            lambda: sftp.posix_rename("/docs/readme.txt", "/moved.txt"),
            # Through a handle opened for reading, too.
            lambda: sftp.open("/docs/readme.txt").chmod(0o600),
            lambda: sftp.open("/docs/readme.txt").utime((0, 0)),
        ]
        for i, change in enumerate(changes):
            with pytest.raises(PermissionError):
                change()
                pytest.fail(f"change {i} was allowed")
    finally:
        t.close()
    assert sorted(p.name for p in server.root.rglob("*")) == ["docs", "readme.txt"]
    info = (server.root / "docs" / "readme.txt").stat()
    assert (info.st_mode & 0o777, info.st_mtime, info.st_size) == (MODE, MTIME, 8)


def test_read_only_user_over_web(accounts_server):
    from web_client import multipart_body
    server, _ = accounts_server
    web = WebClient(server.ports["web"])
    web.login("reader", "readpw")
    assert [e["name"] for e in web.get("/api/list?path=/docs").json["files"]] == ["readme.txt"]
    assert web.get("/api/download/docs/readme.txt").body == b"read me\n"
    body, ctype = multipart_body([("file", "new.txt", b"x")])
    answers = [
        web.request("POST", "/api/upload?path=/docs", body=body, headers={"Content-Type": ctype}),
        web.post_json("/api/delete", {"path": "/docs/readme.txt"}),
        web.post_json("/api/rename", {"oldPath": "/docs/readme.txt", "newPath": "/moved.txt"}),
        web.post_json("/api/mkdir", {"path": "/made"}),
    ]
    for answer in answers:
        assert answer.status == 403, answer
        assert answer.json == {"error": "该用户没有写入权限"}
    assert sorted(p.name for p in server.root.rglob("*")) == ["docs", "readme.txt"]


def test_users_without_settings_keep_every_right(accounts_server):
    server, _ = accounts_server
    web = WebClient(server.ports["web"])
    web.login("keyed", "keypw")
    assert web.post_json("/api/mkdir", {"path": "/by-keyed"}).status == 200
    assert (server.root / "by-keyed").is_dir()
    (server.root / "by-keyed").rmdir()


@pytest.mark.parametrize("kind", sorted(KEY_TYPES))
def test_key_login_with_openssh_and_paramiko(accounts_server, kind):
    server, keys = accounts_server
    result = subprocess.run(
        ["sftp", "-P", str(server.ports["sftp"]), "-i", str(keys[kind]), "-oBatchMode=yes", "-oIdentitiesOnly=yes",
         "-oIdentityAgent=none", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
         "-oLogLevel=ERROR", "-b", "-", "keyed@127.0.0.1"],
        input="ls /docs\n", capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "readme.txt" in result.stdout

    t = transport(server.ports["sftp"], auth=False)
    try:
        t.auth_publickey("keyed", load_key(keys[kind], kind))
        assert t.is_authenticated()
        assert paramiko.SFTPClient.from_transport(t).listdir("/docs") == ["readme.txt"]
    finally:
        t.close()


def load_key(path, kind):
    loader = {"ed25519": paramiko.Ed25519Key, "ecdsa": paramiko.ECDSAKey, "rsa": paramiko.RSAKey}[kind]
    return loader.from_private_key_file(str(path))


def test_wrong_keys_refused_and_password_still_works(accounts_server):
    server, keys = accounts_server
    refused = [
        ("keyed", keys["stranger"], "ed25519"),  # not in the file (only on a line with options)
        ("admin", keys["ed25519"], "ed25519"),   # an account without keys
        ("reader", keys["rsa"], "rsa"),
        ("nobody", keys["ed25519"], "ed25519"),
    ]
    for user, path, kind in refused:
        t = transport(server.ports["sftp"], auth=False)
        try:
            with pytest.raises(paramiko.AuthenticationException):
                t.auth_publickey(user, load_key(path, kind))
        finally:
            t.close()
    result = subprocess.run(
        ["sftp", "-P", str(server.ports["sftp"]), "-i", str(keys["stranger"]), "-oBatchMode=yes",
         "-oIdentitiesOnly=yes", "-oIdentityAgent=none", "-oStrictHostKeyChecking=no",
         "-oUserKnownHostsFile=/dev/null", "-oLogLevel=ERROR", "-b", "-", "keyed@127.0.0.1"],
        input="ls /\n", capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    # Beside keys, the password logs in as before, over SSH and the other protocols.
    assert sftp_login(server, "keyed", "keypw")
    assert not sftp_login(server, "keyed", "wrong")
    assert ftp_login(server, "keyed", "keypw")
    assert "Authorized key of user keyed skipped" in server.output()

