"""Web server: routes, redirects, login sessions, cookies and the request log."""
import re
import socket
import time

import pytest

from web_client import WebClient, multipart_body, session_from


def web_only(timeout=None):
    def edit(sections):
        sections["ftp"]["enable"] = "false"
        sections["sftp"]["enable"] = "false"
        if timeout is not None:
            sections["web"]["session_timeout"] = timeout
    return edit


def client(server, session=None):
    return WebClient(server.ports["web"], session)


def test_pages_redirect_by_session(web):
    anon = client(web)
    for session in (None, "0" * 64):
        ans = client(web, session).get("/")
        assert (ans.status, ans.header("Location")) == (302, "/login")
    page = anon.get("/login")
    assert page.status == 200
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert "<title>Tolvane - 登录</title>" in page.body.decode()

    c = client(web)
    c.login()
    assert (c.get("/login").status, c.get("/login").header("Location")) == (302, "/")
    home = c.get("/")
    assert home.status == 200 and "<title>Tolvane - 文件管理器</title>" in home.body.decode()


# The folder asked for travels through the login page and back, always as a folder of "/".
@pytest.mark.parametrize("target,logged_out,logged_in", [
    ("/?path=/a/b", "/login?next=%2Fa%2Fb", None),
    ("/?path=/", "/login", None),
    ("/?path=", "/login", None),
    ("/login?next=/a%20b", None, "/?path=%2Fa%20b"),
    ("/login?next=//elsewhere.example", None, "/?path=%2F%2Felsewhere.example"),
    ("/login?next=", None, "/"),
])
def test_folder_survives_login(web, target, logged_out, logged_in):
    if logged_out is not None:
        ans = client(web).get(target)
        assert (ans.status, ans.header("Location")) == (302, logged_out)
    if logged_in is not None:
        c = client(web)
        c.login()
        ans = c.get(target)
        assert (ans.status, ans.header("Location")) == (302, logged_in)


@pytest.mark.parametrize("method,target,status,location", [
    ("GET", "/login/", 301, "/login"),
    ("GET", "/api/list/?path=/x", 301, "/api/list?path=/x"),
    ("GET", "/api/download", 301, "/api/download/"),
    ("POST", "/api/upload/", 307, "/api/upload"),
    ("POST", "/api/login/", 307, "/api/login"),
])
def test_trailing_slash_redirects(web, method, target, status, location):
    ans = client(web).request(method, target)
    assert (ans.status, ans.header("Location")) == (status, location)


@pytest.mark.parametrize("method,target", [
    ("GET", "/nope"), ("POST", "/"), ("GET", "/api/login"), ("POST", "/api/list"),
    ("HEAD", "/api/listing"), ("GET", "/api"), ("DELETE", "/api/delete"),
])
def test_unknown_routes_are_404(web, method, target):
    ans = client(web).request(method, target)
    assert ans.status == 404
    if method != "HEAD":
        assert ans.body == b"404 page not found"


def test_login_answers(web):
    c = client(web)
    ok = c.post_json("/api/login", {"username": "admin", "password": "secret"})
    assert ok.status == 200 and ok.json == {"message": "登录成功", "username": "admin"}
    cookie = ok.header("Set-Cookie")
    assert re.fullmatch(r"session_id=[0-9a-f]{64}; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax", cookie), cookie

    form = c.request("POST", "/api/login", body="username=alice&password=wonderland",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert form.status == 200 and form.json["username"] == "alice"
    body, ctype = multipart_body([("username", None, b"alice"), ("password", None, b"wonderland")])
    multi = c.request("POST", "/api/login", body=body, headers={"Content-Type": ctype})
    assert multi.status == 200 and session_from(multi)

    cases = [
        ({"username": "admin"}, 400, "用户名和密码不能为空"),
        ({"username": "", "password": "secret"}, 400, "用户名和密码不能为空"),
        ("{not json", 400, "无效的请求参数"),
        ({"username": 5, "password": "x"}, 400, "无效的请求参数"),
        ("[1,2]", 400, "无效的请求参数"),
        ({"username": "admin", "password": "secret", "pad": "x" * 70000}, 400, "无效的请求参数"),
        ({"username": "admin", "password": "wrong"}, 401, "用户名或密码错误"),
        ({"username": "nobody", "password": "secret"}, 401, "用户名或密码错误"),
        ({"username": " admin", "password": "secret"}, 401, "用户名或密码错误"),
    ]
    for payload, status, text in cases:
        ans = c.post_json("/api/login", payload)
        assert (ans.status, ans.json) == (status, {"error": text}), payload
        assert ans.header("Set-Cookie") is None
    log = web.log_file()
    assert "[WARN]" in log and "Login failed for user: nobody" in log
    assert "Login failed for user: admin" in log and "wrong" not in log
    assert "User logged in via web: alice" in log


def test_api_without_session_is_401_and_unlogged(web):
    before = web.log_file()
    anon = client(web)
    for method, target in [("GET", "/api/list"), ("GET", "/api/download/x"), ("POST", "/api/upload"),
                           ("POST", "/api/delete"), ("POST", "/api/rename"), ("POST", "/api/mkdir")]:
        ans = anon.request(method, target)
        assert (ans.status, ans.json) == (401, {"error": "未登录"}), target
        stale = client(web, "f" * 64).request(method, target)
        assert (stale.status, stale.json) == (401, {"error": "会话已过期，请重新登录"}), target
    assert web.log_file() == before


def test_logout(web):
    anon = client(web).request("POST", "/api/logout")
    assert anon.status == 200 and anon.json == {"message": "已登出"}
    assert anon.header("Set-Cookie") == "session_id=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"

    first, second = client(web), client(web)
    first.login()
    second.login()
    assert first.session != second.session
    out = first.request("POST", "/api/logout")
    assert out.status == 200
    assert "User logged out: admin" in web.log_file()
    assert first.get("/api/list").json == {"error": "会话已过期，请重新登录"}
    assert second.get("/api/list").status == 200


def test_session_expires_when_idle(make_server):
    server = make_server(edit=web_only(timeout=1)).start()
    c = client(server)
    login = c.login()
    assert "Max-Age=1;" in login.header("Set-Cookie")
    assert c.get("/api/list").status == 200
    time.sleep(1.3)  # the idle limit itself is what is being tested
    assert (c.get("/").status, c.get("/").header("Location")) == (302, "/login")
    assert c.get("/login").status == 200  # expired but still in the table: the page, not a redirect
    for _ in range(2):
        ans = c.get("/api/list")
        assert (ans.status, ans.json) == (401, {"error": "会话已过期，请重新登录"})


@pytest.mark.parametrize("timeout", [0, -5])
def test_a_login_of_no_length_refuses_to_start(make_server, timeout):
    server = make_server(edit=web_only(timeout=timeout))
    code, out = server.run_to_exit()
    assert code == 1
    assert out.endswith(f"\nConfig validation failed: session_timeout must be greater than 0, got: {timeout}\n"), out


def test_request_log_line(web):
    client(web).get("/api/list?path=%2Fa%0Ab")
    line = web.wait_for_output(re.compile(r'\[WEB\] .*"/api/list\?path=%2Fa%0Ab"'))
    match = re.search(r'\[WEB\] (\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \| 401 \|\s+\S+ \|\s+127\.0\.0\.1 \| GET\s+'
                      r'"/api/list\?path=%2Fa%0Ab"', line)
    assert match, line
    assert "\x1b[" not in line  # not a terminal: no colours


def raw_exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def test_malformed_and_oversized_heads_are_refused(web):
    port = web.ports["web"]
    big = b"GET /login HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 20000 + b"\r\n\r\n"
    assert raw_exchange(port, big).startswith(b"HTTP/1.1 431 ")
    assert raw_exchange(port, b"GET /login HTTP/1.1\r\nBad Header\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw_exchange(port, b"GET http://evil/ HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw_exchange(port, b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert client(web).get("/login").status == 200


def test_keep_alive_serves_several_requests(web):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", web.ports["web"], timeout=10)
    try:
        for _ in range(3):
            conn.request("POST", "/api/logout", body=b"ignored body")
            resp = conn.getresponse()
            assert resp.status == 200 and resp.read()
            conn.request("GET", "/login")
            resp = conn.getresponse()
            assert resp.status == 200 and resp.read()
    finally:
        conn.close()


def test_pipelined_and_split_requests_on_one_connection(web):
    # Requests already waiting when the previous answer is done, one arriving in two pieces
    # after a pause, and one after an idle moment: each gets its whole answer, in order.
    get = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
    last = b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    def answered(s, received, count=None):
        """Reads until `count` answers (each ends with its 404 text) have come, or to the close."""
        while (count is None or received.count(b"404 page not found") < count) and (chunk := s.recv(65536)):
            received += chunk
        return received

    with socket.create_connection(("127.0.0.1", web.ports["web"]), timeout=10) as s:
        s.sendall(get * 3 + get[:9])
        received = answered(s, b"", 3)  # the fourth is waiting for its end
        s.sendall(get[9:])
        received = answered(s, received, 4)  # and the connection for the next request
        s.sendall(last)
        received = answered(s, received)
    answers = received.split(b"HTTP/1.1 ")[1:]
    assert len(answers) == 5
    assert all(a.startswith(b"404 ") and a.endswith(b"404 page not found") for a in answers)
    assert b"Connection: close" in answers[-1]


def test_port_in_use_is_logged_and_others_run_on(make_server):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server = make_server()
    blocker.bind(("0.0.0.0", server.ports["web"]))
    blocker.listen(1)
    try:
        server.start()
        out = server.wait_for_output(
            f"Web server error: failed to start web server: listen tcp :{server.ports['web']}: address already in use")
        # Only servers whose port listens count as started.
        assert "2 server(s) started successfully" in out
        assert "Web server started on port" not in out
    finally:
        blocker.close()


def test_cookie_lifetime_slides_with_use(make_server):
    server = make_server(edit=web_only(timeout=2)).start()
    c = client(server)
    c.login()
    renewed = f"session_id={c.session}; Path=/; Max-Age=2; HttpOnly; SameSite=Lax"
    # Every answer that let the session through renews it, an error answer of a route too.
    for target in ["/api/list", "/", "/api/download/missing.txt"]:
        assert c.get(target).header("Set-Cookie") == renewed, target
    # Steady use keeps both the session and its cookie alive past the limit.
    for _ in range(4):
        time.sleep(0.8)  # the passing of time is what is tested here
        ans = c.get("/api/list")
        assert (ans.status, ans.header("Set-Cookie")) == (200, renewed)
    # Answers that did not let a session through never hand one out.
    assert client(server).get("/api/list").header("Set-Cookie") is None
    assert client(server, "0" * 64).get("/api/list").header("Set-Cookie") is None
