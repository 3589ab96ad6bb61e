"""The web API refuses calls that pages of other origins send (cross-site request forgery), takes
JSON only on its JSON routes, and marks its answers against sniffing and framing."""
import socket
import uuid

import pytest

from web_client import WebClient, multipart_body

REFUSED = (403, {"error": "拒绝跨站请求"})


@pytest.fixture
def victim(web):
    name = "csrf-" + uuid.uuid4().hex[:8] + ".txt"
    (web.root / name).write_bytes(b"keep me")
    return name


def own(web):
    return f"http://127.0.0.1:{web.ports['web']}"


def foreign_headers(web):
    """What a page elsewhere makes the browser send; each names another origin."""
    port = web.ports["web"]
    return [
        {"Origin": f"http://127.0.0.1:{port + 1}"},           # another port of the same host
        {"Origin": "http://evil.example"},
        {"Origin": "null"},                                   # sandboxed frame, file: page
        {"Referer": f"http://localhost:{port}/"},             # no Origin: the Referer decides
        {"Origin": "http://evil.example", "Referer": f"http://127.0.0.1:{port}/"},  # Origin wins
    ]


def test_cross_site_posts_are_refused_and_change_nothing(web, c, victim):
    upload, upload_type = multipart_body([("file", "planted.txt", b"x")])
    calls = [
        ("/api/delete", '{"path": "/%s"}' % victim, "application/json"),
        ("/api/rename", '{"oldPath": "/%s", "newPath": "/moved"}' % victim, "application/json"),
        ("/api/mkdir", '{"path": "/planted-dir"}', "application/json"),
        ("/api/upload", upload, upload_type),
        ("/api/login", "username=admin&password=secret", "application/x-www-form-urlencoded"),
        ("/api/logout", "", "text/plain"),
    ]
    for headers in foreign_headers(web):
        for target, body, ctype in calls:
            ans = c.request("POST", target, body=body, headers={"Content-Type": ctype, **headers})
            assert (ans.status, ans.json) == REFUSED, (target, headers)
            assert ans.header("Set-Cookie") is None
    assert (web.root / victim).read_bytes() == b"keep me"
    assert not (web.root / "planted-dir").exists() and not (web.root / "planted.txt").exists()
    # The session was not logged out by the refused logout.
    assert c.get("/api/list").status == 200
    assert 'Refused cross-site request POST "/api/delete" from 127.0.0.1' in web.log_file()


def test_same_origin_and_originless_calls_work(web, c, victim):
    for headers in [{"Origin": own(web)}, {"Referer": own(web) + "/?path=/x"}, {}]:
        name = "made-" + uuid.uuid4().hex[:8]
        ans = c.request("POST", "/api/mkdir", body='{"path": "/%s"}' % name,
                        headers={"Content-Type": "application/json", **headers})
        assert ans.status == 200, (headers, ans)
        assert (web.root / name).is_dir()
    # Reads are not refused: a GET changes nothing.
    assert c.get("/api/list", headers={"Origin": "http://evil.example"}).status == 200


def test_login_keeps_its_three_forms_from_its_own_page(web):
    anon = WebClient(web.ports["web"])
    body, ctype = multipart_body([("username", None, b"admin"), ("password", None, b"secret")])
    for body, ctype in [('{"username": "admin", "password": "secret"}', "application/json"),
                        ("username=admin&password=secret", "application/x-www-form-urlencoded"),
                        (body, ctype)]:
        ans = anon.request("POST", "/api/login", body=body, headers={"Content-Type": ctype, "Origin": own(web)})
        assert ans.status == 200, ctype


@pytest.mark.parametrize("ctype", ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                                   None, "application/json-patch+json"])
def test_json_routes_take_json_only(web, c, ctype):
    name = "typed-" + uuid.uuid4().hex[:8]
    headers = {"Content-Type": ctype} if ctype else {}
    ans = c.request("POST", "/api/mkdir", body='{"path": "/%s"}' % name, headers=headers)
    assert (ans.status, ans.json) == (415, {"error": "请求内容必须是 JSON"})
    assert not (web.root / name).exists()
    # The connection's next request is served as usual.
    assert c.post_json("/api/mkdir", {"path": "/" + name}).status == 200


def test_every_answer_unsniffed_and_pages_unframed(web, c, victim):
    answers = {
        "login page": WebClient(web.ports["web"]).get("/login"),
        "file manager page": c.get("/"),
        "json": c.get("/api/list"),
        "error": c.post_json("/api/delete", {"path": "/no-such-" + victim}),
        "not found": c.get("/nowhere"),
        "redirect": WebClient(web.ports["web"]).get("/"),
        "download": c.get("/api/download/" + victim),
        "preview": c.get(f"/api/download/{victim}?inline=1"),
    }
    for what, ans in answers.items():
        assert ans.headers_named("X-Content-Type-Options") == ["nosniff"], what
    for what in ["login page", "file manager page"]:
        assert answers[what].status == 200
        assert answers[what].header("Content-Security-Policy") == "frame-ancestors 'none'", what
        assert answers[what].header("Referrer-Policy") == "same-origin", what
    # A preview is shown inside the page: it stays sandboxed and may be framed by it.
    assert answers["preview"].headers_named("Content-Security-Policy") == ["sandbox"]
    # Answers written before any route is found carry it too.
    with socket.create_connection(("127.0.0.1", web.ports["web"]), timeout=10) as raw:
        raw.sendall(b"GET / HTTP/1.1\r\nBad header\r\n\r\n")
        head = raw.recv(4096).split(b"\r\n\r\n")[0]
    assert head.startswith(b"HTTP/1.1 400") and b"\r\nX-Content-Type-Options: nosniff" in head
