"""Web: folders and selections downloaded as one streamed zip, and files answered for display
in the page only when their type is safe to show."""
import io
import os
import zipfile

import pytest

from web_client import WebClient, quote


def unpack(answer):
    assert answer.status == 200, answer
    assert answer.header("Content-Type") == "application/zip"
    archive = zipfile.ZipFile(io.BytesIO(answer.body))
    assert archive.testzip() is None
    return {info.filename: (None if info.is_dir() else archive.read(info)) for info in archive.infolist()}


def make_tree(host):
    files = {
        "docs/a.txt": os.urandom(300_000),
        "docs/中文 名.md": "你好".encode() * 1000,
        "docs/deep/er/x.bin": os.urandom(70_000),
        "top.txt": b"top",
    }
    for rel, data in files.items():
        (host / rel).parent.mkdir(parents=True, exist_ok=True)
        (host / rel).write_bytes(data)
    (host / "docs" / "empty").mkdir()
    # A link to a file is packed as the file; a link back up to a folder is left out.
    os.symlink("a.txt", host / "docs" / "link.txt")
    os.symlink("..", host / "docs" / "loop")
    return files


def test_folder_zip_holds_the_tree_byte_for_byte(c, area):
    vpath, host = area
    files = make_tree(host)
    ans = c.get(f"/api/zip?path={quote(vpath + '/docs')}")
    assert ans.header("Content-Disposition") == 'attachment; filename="docs.zip"'
    assert ans.header("Transfer-Encoding") == "chunked" and ans.header("Content-Length") is None
    want = {"docs/": None, "docs/deep/": None, "docs/deep/er/": None, "docs/empty/": None,
            "docs/link.txt": files["docs/a.txt"]}
    want.update({rel: data for rel, data in files.items() if rel.startswith("docs/")})
    assert unpack(ans) == want


def test_selection_zip_holds_only_the_chosen_entries(c, area):
    vpath, host = area
    files = make_tree(host)
    ans = c.get(f"/api/zip?path={quote(vpath)}&name=top.txt&name=docs&name=top.txt")
    name = host.name
    assert ans.header("Content-Disposition") == f'attachment; filename="{name}.zip"'
    got = unpack(ans)
    assert got["top.txt"] == b"top" and got["docs/deep/er/x.bin"] == files["docs/deep/er/x.bin"]
    assert {k.split("/")[0] for k in got} == {"docs", "top.txt"}
    # One entry names the archive after itself.
    one = c.get(f"/api/zip?path={quote(vpath)}&name=top.txt")
    assert one.header("Content-Disposition") == 'attachment; filename="top.txt.zip"'
    assert unpack(one) == {"top.txt": b"top"}


@pytest.mark.parametrize("query,status,error", [
    ("name=..", 400, "无效的请求参数"),
    ("name=a%2Fb", 400, "无效的请求参数"),
    ("name=", 400, "无效的请求参数"),
    ("name=missing.txt", 404, "文件或目录不存在"),
])
def test_zip_refuses_names_outside_the_folder_and_missing_ones(c, area, query, status, error):
    vpath, host = area
    (host / "f.txt").write_bytes(b"f")
    ans = c.get(f"/api/zip?path={quote(vpath)}&{query}")
    assert (ans.status, ans.json) == (status, {"error": error})


def test_zip_of_a_missing_folder_or_without_session(web, c):
    ans = c.get("/api/zip?path=/no-such-folder")
    assert (ans.status, ans.json) == (404, {"error": "文件或目录不存在"})
    anon = WebClient(web.ports["web"]).get("/api/zip?path=/")
    assert (anon.status, anon.json) == (401, {"error": "未登录"})


def test_http10_zip_ends_with_the_connection(web, c, area):
    vpath, host = area
    (host / "f.txt").write_bytes(b"hello")
    import socket
    with socket.create_connection(("127.0.0.1", web.ports["web"]), timeout=20) as s:
        s.sendall(f"GET /api/zip?path={quote(vpath)} HTTP/1.0\r\nCookie: session_id={c.session}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200") and b"chunked" not in head.lower()
    assert zipfile.ZipFile(io.BytesIO(body)).read(f"{host.name}/f.txt") == b"hello"


@pytest.mark.parametrize("name,inline,media_type", [
    ("photo.PNG", True, "image/png"),
    ("clip.mp4", True, "video/mp4"),
    ("song.mp3", True, "audio/mpeg"),
    ("paper.pdf", True, "application/pdf"),
    ("notes.txt", True, "text/plain; charset=utf-8"),
    # Markup that could run script is never shown inline.
    ("page.html", False, None),
    ("page.htm", False, None),
    ("logo.svg", False, None),
    ("data.xml", False, None),
    ("noext", False, None),
])
def test_inline_answers_only_for_safe_types(c, area, name, inline, media_type):
    vpath, host = area
    (host / name).write_bytes(b"<script>alert(1)</script>")
    target = "/api/download" + quote(vpath) + "/" + quote(name)
    shown = c.get(target + "?inline=1")
    assert shown.status == 200 and shown.header("X-Content-Type-Options") == "nosniff"
    if inline:
        assert shown.header("Content-Type") == media_type
        assert shown.header("Content-Disposition") == f'inline; filename="{name}"'
        assert shown.header("Content-Security-Policy") == "sandbox"
    else:
        assert shown.header("Content-Type") == "application/octet-stream"
        assert shown.header("Content-Disposition") == f'attachment; filename="{name}"'
    # Without the question the answer is always an attachment.
    plain = c.get(target)
    assert plain.header("Content-Disposition") == f'attachment; filename="{name}"'
    assert plain.header("Content-Type") == "application/octet-stream"
