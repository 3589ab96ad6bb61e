"""A small HTTP client for the web server tests: http.client on loopback, one cookie jar
(the session cookie only), multipart bodies built by hand."""
import http.client
import json
import uuid

TIMEOUT = 20.0


class Answer:
    def __init__(self, resp, body):
        self.status = resp.status
        self.headers = resp.getheaders()
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def headers_named(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<Answer {self.status} {self.body[:200]!r}>"


class WebClient:
    def __init__(self, port, session=None, tls=None):
        self.port = port
        self.session = session  # value of session_id, or None
        self.tls = tls  # an ssl.SSLContext for HTTPS, or None for plain HTTP

    def request(self, method, target, body=None, headers=None, cookie=True):
        if self.tls is not None:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=TIMEOUT, context=self.tls)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            hdrs = dict(headers or {})
            if cookie and self.session is not None:
                hdrs["Cookie"] = f"session_id={self.session}"
            conn.request(method, target, body=body, headers=hdrs)
            resp = conn.getresponse()
            return Answer(resp, resp.read())
        finally:
            conn.close()

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def post_json(self, target, obj, **kw):
        body = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
        return self.request("POST", target, body=body, headers={"Content-Type": "application/json"}, **kw)

    def login(self, username="admin", password="secret"):
        ans = self.post_json("/api/login", {"username": username, "password": password})
        assert ans.status == 200, ans
        self.session = session_from(ans)
        return ans

    def upload(self, directory, filename, data, field="file"):
        body, ctype = multipart_body([(field, filename, data)])
        target = "/api/upload" if directory is None else f"/api/upload?path={quote(directory)}"
        return self.request("POST", target, body=body, headers={"Content-Type": ctype})


def session_from(answer):
    for value in answer.headers_named("Set-Cookie"):
        first = value.split(";", 1)[0]
        name, _, val = first.partition("=")
        if name == "session_id":
            return val
    return None


def quote(text):
    from urllib.parse import quote as q
    return q(text, safe="")


def multipart_body(parts, boundary=None):
    """parts: (field name, file name or None, bytes)."""
    boundary = boundary or "----tolvane" + uuid.uuid4().hex
    out = bytearray()
    for name, filename, data in parts:
        out += f"--{boundary}\r\n".encode()
        disp = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"'
        out += disp.encode("utf-8") + b"\r\n"
        if filename is not None:
            out += b"Content-Type: application/octet-stream\r\n"
        out += b"\r\n" + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"
