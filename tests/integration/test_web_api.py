"""Web file API: every answer of list, download, upload, delete, rename and mkdir, checked
against the bytes on disk and the program's log."""
import hashlib
import http.client
import os
import re
import subprocess
import threading
import uuid

import pytest

from web_client import WebClient, multipart_body, quote


def leftovers(host):
    return [p for p in host.rglob("*") if p.name.startswith(".tolvane-upload-")]


# -- list ------------------------------------------------------------------------------

def test_list_root_forms(c):
    for target in ["/api/list", "/api/list?path=", "/api/list?path=/a/..", "/api/list?path=.", "/api/list?path=%5C"]:
        ans = c.get(target)
        assert ans.status == 200, target
        assert (ans.json["path"], ans.json["is_root"]) == ("/", True), target


def test_list_entries_order_and_fields(c, area):
    vpath, host = area
    for name in ["b.txt", "B", "a", "C.md"]:
        (host / name).mkdir() if name in ("B", "a") else (host / name).write_bytes(b"x" * 5)
    (host / "a" / "inner").mkdir()
    ans = c.get(f"/api/list?path={quote(vpath + '/')}")
    assert ans.status == 200 and ans.json["path"] == vpath and ans.json["is_root"] is False
    files = ans.json["files"]
    assert [f["name"] for f in files] == ["B", "C.md", "a", "b.txt"]  # byte order, directories mixed in
    assert list(files[0].keys()) == ["name", "size", "is_dir", "mod_time"]
    assert files[1]["size"] == 5 and files[1]["is_dir"] is False and files[0]["is_dir"] is True
    for f in files:
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", f["mod_time"])
    empty = c.get(f"/api/list?path={quote(vpath + '/a/inner')}")
    assert empty.json == {"files": [], "is_root": False, "path": vpath + "/a/inner"}


def test_list_stays_inside_root(c, web):
    (web.root / "etc").mkdir(exist_ok=True)
    (web.root / "etc" / "inside.txt").write_text("ok")
    ans = c.get("/api/list?path=../../etc")
    assert ans.json["path"] == "/etc" and [f["name"] for f in ans.json["files"]] == ["inside.txt"]


def test_list_failures(c, area, web):
    vpath, host = area
    (host / "f.txt").write_text("x")
    for target in [vpath + "/f.txt", vpath + "/missing"]:
        ans = c.get(f"/api/list?path={quote(target)}")
        assert ans.status == 500
        assert ans.json["error"].startswith("无法列出目录: ")
        assert f"Failed to list directory {target}: " in web.log_file()


# -- download --------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["a b.txt", "hash#tag.txt", "per%cent.txt", "what?.txt", "中文 名.txt",
                                  'q"uote.txt', "ctl\x01\r\nSet-Cookie: x=1.txt"])
def test_download_names_that_need_escaping(c, area, name):
    vpath, host = area
    data = os.urandom(1000) + name.encode()
    (host / "docs").mkdir()
    (host / "docs" / name).write_bytes(data)
    target = "/api/download" + "/".join(quote(p) for p in (vpath + "/docs/" + name).split("/"))
    ans = c.get(target)
    assert ans.status == 200 and ans.body == data
    assert ans.header("Content-Type") == "application/octet-stream"
    assert ans.header("Content-Length") == str(len(data))
    disposition = ans.header("Content-Disposition")
    escaped = "".join("_" if ord(ch) < 0x20 else ch for ch in name.replace("\\", "\\\\").replace('"', '\\"'))
    # http.client reads header bytes as Latin-1.
    assert disposition.startswith(f'attachment; filename="{escaped}"'.encode().decode("latin-1"))
    assert [v.split("=", 1)[0] for v in ans.headers_named("Set-Cookie")] == ["session_id"]
    if name.isascii():
        assert disposition == f'attachment; filename="{escaped}"'
    else:
        assert disposition.endswith("; filename*=UTF-8''" + quote(name))


def test_download_answers(c, area, web):
    vpath, host = area
    (host / "d").mkdir()
    (host / "zero").write_bytes(b"")
    for target in ["/api/download/", f"/api/download{vpath}/d", f"/api/download{vpath}/d/"]:
        ans = c.get(target)
        assert (ans.status, ans.json) == (400, {"error": "不能下载目录"}), target
    missing = c.get(f"/api/download{vpath}/nope.txt")
    assert (missing.status, missing.json) == (404, {"error": "文件不存在"})
    assert f"File not found: {vpath}/nope.txt" in web.log_file()
    zero = c.get(f"/api/download{vpath}/zero")
    assert zero.status == 200 and zero.body == b"" and zero.header("Content-Length") == "0"
    nul = c.get(f"/api/download{vpath}/zero%00.txt")
    assert nul.status == 404


def test_download_large_file_with_curl(c, area, tmp_path):
    vpath, host = area
    data = os.urandom(20 * 1024 * 1024 + 123)
    (host / "big.bin").write_bytes(data)
    out = tmp_path / "got.bin"
    subprocess.run(["curl", "-sS", "-f", "-o", str(out), "-b", f"session_id={c.session}",
                    f"http://127.0.0.1:{c.port}/api/download{vpath}/big.bin"], check=True, timeout=60)
    assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256(data).digest()


@pytest.mark.parametrize("header,status,first,last", [
    (None, 200, 0, 999),
    ("bytes=0-0", 206, 0, 0),
    ("bytes=100-199", 206, 100, 199),
    ("bytes=900-", 206, 900, 999),
    ("bytes=-1", 206, 999, 999),
    ("bytes=500-5000", 206, 500, 999),
    ("bytes=0-1,5-6", 200, 0, 999),   # several ranges: the whole file
    ("bytes=9-3", 200, 0, 999),       # invalid: ignored
    ("bytes=1000-", 416, None, None),
    ("bytes=-0", 416, None, None),
])
def test_download_range(c, area, header, status, first, last):
    vpath, host = area
    data = os.urandom(1000)
    (host / "r.bin").write_bytes(data)
    ans = c.get(f"/api/download{vpath}/r.bin", headers={"Range": header} if header else {})
    assert ans.status == status
    assert ans.header("Accept-Ranges") == "bytes"
    if status == 416:
        assert ans.header("Content-Range") == "bytes */1000" and ans.body == b""
        return
    assert ans.body == data[first:last + 1]
    assert ans.header("Content-Length") == str(last - first + 1)
    assert ans.header("Content-Range") == (f"bytes {first}-{last}/1000" if status == 206 else None)


def test_download_range_keeps_connection_and_ignores_if_range(c, area):
    vpath, host = area
    data = os.urandom(5000)
    (host / "k.bin").write_bytes(data)
    conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=20)
    try:
        for rng in ["bytes=0-99", "bytes=4900-", "bytes=100-199"]:
            conn.request("GET", f"/api/download{vpath}/k.bin", headers={"Range": rng, "Cookie": f"session_id={c.session}"})
            resp = conn.getresponse()
            body = resp.read()
            first = int(rng[6:].split("-")[0])
            assert resp.status == 206 and body == data[first:first + len(body)] and len(body) == 100
    finally:
        conn.close()
    # No validator is ever issued, so any If-Range falls back to the whole file.
    ans = c.get(f"/api/download{vpath}/k.bin", headers={"Range": "bytes=0-9", "If-Range": '"x"'})
    assert ans.status == 200 and ans.body == data


def test_download_sizes_around_inline_limit_share_one_connection(c, area):
    # Small answers are written from memory, larger ones copied by the kernel: both kinds
    # must frame correctly one after another on the same connection.
    vpath, host = area
    limit = 64 * 1024
    files = {n: os.urandom(n) for n in (limit - 1, limit, limit + 1, 3 * limit)}
    for n, data in files.items():
        (host / f"s{n}.bin").write_bytes(data)
    conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=20)
    try:
        for n, rng in [(limit + 1, None), (limit, None), (3 * limit, "bytes=1-65536"), (limit - 1, None),
                       (3 * limit, "bytes=1-65537"), (limit + 1, "bytes=-1"), (3 * limit, None)]:
            headers = {"Cookie": f"session_id={c.session}"} | ({"Range": rng} if rng else {})
            conn.request("GET", f"/api/download{vpath}/s{n}.bin", headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            data = files[n]
            if rng is None:
                assert (resp.status, body) == (200, data), n
            else:
                first, last = (n - 1, n - 1) if rng == "bytes=-1" else map(int, rng[6:].split("-"))
                assert (resp.status, body) == (206, data[first:last + 1]), (n, rng)
    finally:
        conn.close()


def test_download_resumes_with_curl(c, area, tmp_path):
    vpath, host = area
    data = os.urandom(3 * 1024 * 1024 + 17)
    (host / "resume.bin").write_bytes(data)
    out = tmp_path / "resume.bin"
    out.write_bytes(data[:1234567])
    url = f"http://127.0.0.1:{c.port}/api/download{vpath}/resume.bin"
    subprocess.run(["curl", "-sS", "-f", "-C", "-", "-o", str(out), "-b", f"session_id={c.session}", url],
                   check=True, timeout=60)
    assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256(data).digest()


# -- upload ----------------------------------------------------------------------------

def test_upload_answers(c, area, web):
    vpath, host = area
    ok = c.upload(vpath + "/new/deeper", "a.txt", b"hello")
    assert ok.status == 200
    assert ok.json == {"message": "上传成功", "filename": "a.txt", "size": 5, "path": vpath + "/new/deeper/a.txt"}
    assert (host / "new" / "deeper" / "a.txt").read_bytes() == b"hello"
    assert f"File uploaded: {vpath}/new/deeper/a.txt (5 bytes)" in web.log_file()

    again = c.upload(vpath + "/new/deeper", "a.txt", b"other")
    assert (again.status, again.json) == (409, {"error": "文件已存在"})
    assert (host / "new" / "deeper" / "a.txt").read_bytes() == b"hello"

    for sent in ["sub/b.txt", "sub\\c.txt", "C:\\x\\d.txt"]:
        ans = c.upload(vpath, sent, b"x")
        assert ans.status == 200, sent
        assert (host / ans.json["filename"]).exists() and "/" not in ans.json["filename"]
    assert sorted(p.name for p in host.iterdir() if p.is_file()) == ["b.txt", "c.txt", "d.txt"]

    (host / "plain").write_text("file")
    blocked = c.upload(vpath + "/plain", "e.txt", b"x")
    assert (blocked.status, blocked.json) == (500, {"error": "无法创建文件"})
    assert f"Failed to create file {vpath}/plain/e.txt: " in web.log_file()

    body, ctype = multipart_body([("other", "f.txt", b"x"), ("note", None, b"y")])
    none = c.request("POST", f"/api/upload?path={quote(vpath)}", body=body, headers={"Content-Type": ctype})
    assert (none.status, none.json) == (400, {"error": "未找到上传文件"})

    for headers, body in [({"Content-Type": "application/json"}, b"{}"),
                          ({"Content-Type": "multipart/form-data"}, b"--x--"),
                          ({"Content-Type": "multipart/form-data; boundary=x"}, b"--x\r\nbroken"),
                          ({}, b"")]:
        ans = c.request("POST", f"/api/upload?path={quote(vpath)}", body=body, headers=headers)
        assert (ans.status, ans.json) == (400, {"error": "文件太大或请求格式错误"}), headers
    assert leftovers(host) == []


def test_upload_into_root_by_default(c, web):
    name = f"root-{uuid.uuid4().hex[:6]}.txt"
    ans = c.upload(None, name, b"r")
    assert ans.status == 200 and ans.json["path"] == "/" + name
    assert (web.root / name).read_bytes() == b"r"


@pytest.mark.parametrize("framing", [[], ["-H", "Transfer-Encoding: chunked"]], ids=["length", "chunked"])
def test_upload_50_mib_byte_exact_with_curl(c, area, tmp_path, framing):
    vpath, host = area
    src = tmp_path / "big.bin"
    data = os.urandom(50 * 1024 * 1024)
    src.write_bytes(data)
    out = subprocess.run(["curl", "-sS", *framing, "-b", f"session_id={c.session}", "-F", f"file=@{src}",
                          f"http://127.0.0.1:{c.port}/api/upload?path={quote(vpath)}"],
                         check=True, capture_output=True, timeout=120)
    assert b'"size":52428800' in out.stdout, out.stdout
    assert hashlib.sha256((host / "big.bin").read_bytes()).digest() == hashlib.sha256(data).digest()
    assert leftovers(host) == []


def test_oversize_upload_leaves_nothing(make_server, tmp_path):
    def edit(sections):
        sections["ftp"]["enable"] = "false"
        sections["sftp"]["enable"] = "false"
        sections["web"]["upload_max_size"] = 1024 * 1024
    server = make_server(edit=edit).start()
    c = WebClient(server.ports["web"])
    c.login()
    # Announced too large: refused before the body is read.
    src = tmp_path / "big.bin"
    src.write_bytes(os.urandom(3 * 1024 * 1024))
    out = subprocess.run(["curl", "-sS", "-b", f"session_id={c.session}", "-F", f"file=@{src}",
                          f"http://127.0.0.1:{c.port}/api/upload?path=/up"],
                         capture_output=True, timeout=60)
    assert "文件太大或请求格式错误" in out.stdout.decode(), out
    # Sent chunked, so the limit is found part-way through the stream.
    out = subprocess.run(["curl", "-sS", "-H", "Transfer-Encoding: chunked", "-b", f"session_id={c.session}",
                          "-F", f"file=@{src}", f"http://127.0.0.1:{c.port}/api/upload?path=/up"],
                         capture_output=True, timeout=60)
    assert "文件太大或请求格式错误" in out.stdout.decode(), out
    # Just under the limit still goes in.
    small = c.upload("/up", "fits.bin", b"z" * (1024 * 1024 - 300))
    assert small.status == 200
    stored = sorted(p.name for p in server.root.rglob("*") if p.is_file())
    assert stored == ["fits.bin"]


def test_concurrent_uploads_of_one_name_never_mix(c, area):
    vpath, host = area
    payloads = [bytes([i]) * (4 * 1024 * 1024) for i in range(1, 5)]
    results = [None] * len(payloads)

    def send(i):
        results[i] = WebClient(c.port, c.session).upload(vpath, "same.bin", payloads[i])

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(payloads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    statuses = sorted(r.status for r in results)
    assert statuses == [200, 409, 409, 409]
    winner = next(i for i, r in enumerate(results) if r.status == 200)
    assert (host / "same.bin").read_bytes() == payloads[winner]
    assert leftovers(host) == []


# -- delete, rename, mkdir ---------------------------------------------------------------

def test_delete_answers(c, area, web):
    vpath, host = area
    (host / "tree" / "sub").mkdir(parents=True)
    (host / "tree" / "sub" / "f").write_text("x")
    (host / "one.txt").write_text("x")
    cases = [
        ({"path": "/"}, 400, {"error": "不能删除根目录"}),
        ({"path": "."}, 400, {"error": "不能删除根目录"}),
        ({"path": "/a/.."}, 400, {"error": "不能删除根目录"}),
        ({"path": ""}, 400, {"error": "路径不能为空"}),
        ({}, 400, {"error": "路径不能为空"}),
        ({"path": 3}, 400, {"error": "无效的请求参数"}),
        ("not json", 400, {"error": "无效的请求参数"}),
        ("", 400, {"error": "无效的请求参数"}),
        ({"path": "x" * 70000}, 400, {"error": "无效的请求参数"}),
        ({"path": vpath + "/missing"}, 404, {"error": "文件或目录不存在"}),
        ({"path": vpath + "/tree"}, 200, {"message": "删除成功"}),
        ({"path": vpath + "\\one.txt"}, 200, {"message": "删除成功"}),
    ]
    for payload, status, answer in cases:
        ans = c.post_json("/api/delete", payload)
        assert (ans.status, ans.json) == (status, answer), payload
    assert list(host.iterdir()) == []
    assert f"Deleted: {vpath}/tree" in web.log_file()
    assert web.root.exists()


def test_rename_answers(c, area, web):
    vpath, host = area
    (host / "a.txt").write_text("A")
    (host / "b.txt").write_text("B")
    (host / "sub").mkdir()
    cases = [
        ({"oldPath": "/", "newPath": vpath + "/x"}, 400, {"error": "不能重命名根目录"}),
        ({"oldPath": "", "newPath": "/x"}, 400, {"error": "原路径和新路径不能为空"}),
        ({"oldPath": "/x"}, 400, {"error": "原路径和新路径不能为空"}),
        ("[", 400, {"error": "无效的请求参数"}),
        ({"oldPath": vpath + "/none", "newPath": vpath + "/x"}, 404, {"error": "原文件或目录不存在"}),
        ({"oldPath": vpath + "/a.txt", "newPath": vpath + "/b.txt"}, 409, {"error": "目标文件或目录已存在"}),
        ({"oldPath": vpath + "/a.txt", "newPath": vpath + "/sub/a.txt"}, 200, {"message": "重命名成功"}),
    ]
    for payload, status, answer in cases:
        ans = c.post_json("/api/rename", payload)
        assert (ans.status, ans.json) == (status, answer), payload
    assert (host / "sub" / "a.txt").read_text() == "A" and (host / "b.txt").read_text() == "B"
    assert f"Renamed: {vpath}/a.txt -> {vpath}/sub/a.txt" in web.log_file()
    fail = c.post_json("/api/rename", {"oldPath": vpath + "/b.txt", "newPath": vpath + "/nodir/b.txt"})
    assert fail.status == 500 and fail.json["error"].startswith("重命名失败: ")
    assert f"Failed to rename {vpath}/b.txt to {vpath}/nodir/b.txt: " in web.log_file()


def test_mkdir_answers(c, area, web):
    vpath, host = area
    (host / "file").write_text("x")
    cases = [
        ({"path": vpath + "/a/b/c"}, 200, {"message": "目录创建成功", "path": vpath + "/a/b/c"}),
        ({"path": vpath + "/a/b/c/"}, 409, {"error": "目录已存在"}),
        ({"path": vpath + "/file"}, 409, {"error": "目录已存在"}),
        ({"path": "/"}, 409, {"error": "目录已存在"}),
        ({"path": ""}, 400, {"error": "路径不能为空"}),
        ("{", 400, {"error": "无效的请求参数"}),
        ({"path": vpath + "/file/under"}, 500, None),
    ]
    for payload, status, answer in cases:
        ans = c.post_json("/api/mkdir", payload)
        assert ans.status == status, payload
        if answer:
            assert ans.json == answer, payload
        else:
            assert ans.json["error"].startswith("创建目录失败: ")
    assert (host / "a" / "b" / "c").is_dir()
    assert f"Directory created: {vpath}/a/b/c" in web.log_file()
    assert f"Failed to create directory {vpath}/file/under: " in web.log_file()
