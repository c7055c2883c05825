"""The HTTP transport against a raw loopback server that records every byte it receives and
answers with scripted bytes: what the storage server never does (redirects, oversized or chunked
replies, odd headers, TLS with a private CA, proxies)."""
import datetime
import hashlib
import json
import os
import socket
import ssl
import subprocess

import certifi
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import support
from client_support import reply

MIB = 1024 * 1024


def chunked(status, body, piece=MIB):
    out = b"HTTP/1.1 %d X\r\ntransfer-encoding: chunked\r\n\r\n" % status
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def send(server_url, method, path, *args, env=None):
    out = subprocess.run([support.tool_path("client_tool"), "send", server_url, method, path, *args],
                         capture_output=True, text=True, timeout=120, env=env, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def send1(*args, **kw):
    (one,) = send(*args, **kw)
    return one


@pytest.mark.parametrize("method,args,body,content_type", [
    ("GET", [], b"", None),
    ("PUT", [], b"", None),
    ("POST", [], b"", None),
    ("PUT", ["--body", '{"a":1}'], b'{"a":1}', "application/json"),
    ("POST", ["--body", '{"purpose":"create_vault"}'], b'{"purpose":"create_vault"}', "application/json"),
    ("DELETE", ["--body", '{"v":2}'], b'{"v":2}', "application/json"),
    ("DELETE", [], b"", None),
])
def test_method_body_and_content_type(raw_server, method, args, body, content_type):
    s = raw_server()
    assert send1(s.url, method, "/v1/x?limit=500", *args)["status"] == 200
    (req,) = s.requests
    assert (req["method"], req["target"], req["body"]) == (method, "/v1/x?limit=500", body)
    assert s.header(req, "content-type") == content_type
    if method in ("PUT", "POST") or body:
        assert s.header(req, "content-length") == str(len(body))
    else:
        assert s.header(req, "content-length") is None
    assert s.header(req, "user-agent") == "zemlar-vault/0.4.0"
    for absent in ("expect", "accept-encoding", "authorization", "if-match", "if-none-match"):
        assert s.header(req, absent) is None


def test_optional_headers_in_order(raw_server):
    s = raw_server()
    send1(s.url, "PUT", "/p", "--auth", "ZV-Sig v=1,actor=owner", "--if-match", "7",
          "--if-none-match", "*", "--body", "{}")
    names = [k.decode() for k, _ in s.requests[0]["headers"]]
    ours = [n for n in names if n in ("authorization", "if-match", "if-none-match", "content-type")]
    assert ours == ["authorization", "if-match", "if-none-match", "content-type"]
    assert s.header(s.requests[0], "authorization") == "ZV-Sig v=1,actor=owner"
    assert s.header(s.requests[0], "if-match") == "7"
    assert s.header(s.requests[0], "if-none-match") == "*"


def test_empty_user_agent_sends_none(raw_server):
    s = raw_server()
    send1(s.url, "GET", "/v1/vault", "--user-agent", "")
    assert s.header(s.requests[0], "user-agent") is None


@pytest.mark.parametrize("suffix,target", [
    ("/", "/v1/vault"),
    ("//", "/v1/vault"),
    ("/base/", "/base/v1/vault"),
    ("/a/b", "/a/b/v1/vault"),
])
def test_server_url_base(raw_server, suffix, target):
    s = raw_server()
    r = send1(s.url + suffix, "GET", "/v1/vault")
    assert r["status"] == 200
    assert s.requests[0]["target"] == target


def test_invalid_server_url_is_refused_before_connecting():
    r = send1("ftp://127.0.0.1:1", "GET", "/v1/vault")
    assert r == {"build_error": "invalid_server", "message": "the server URL must start with https://"}


@pytest.mark.parametrize("status", [300, 301, 302, 304, 307, 308, 399])
def test_redirects_fail_without_a_second_request(raw_server, status):
    s = raw_server(lambda req: reply(status, b"moved", [(b"location", b"/elsewhere")]))
    r = send1(s.url, "GET", "/v1/vault")
    assert r["message"] == f"the server answered {status} with a redirect, which is never followed"
    assert r["error"] == f"could not reach {s.url}: {r['message']}"
    assert r["has_source"] is False
    assert len(s.requests) == 1


@pytest.mark.parametrize("status", [200, 204, 400, 404, 409, 500, 503])
def test_statuses_come_back_as_responses(raw_server, status):
    body = b"" if status == 204 else b'{"error":"x"}'
    s = raw_server(lambda req: reply(status, body) if status != 204 else b"HTTP/1.1 204 X\r\n\r\n")
    r = send1(s.url, "GET", "/v1/vault")
    assert r["status"] == status
    assert bytes.fromhex(r["body_hex"]) == body


@pytest.mark.parametrize("headers,etag,expires", [
    ([(b"ETag", b'"v1"'), (b"etag", b'"v2"')], '"v1"', None),
    ([(b"X-ZV-Expires-At", b"  1700000000 ")], None, "1700000000"),
    ([(b"x-zv-expires-at", b"17\x80")], None, None),
    ([(b"x-zv-expires-at", b"bad\xff"), (b"x-zv-expires-at", b"5")], None, "__absent__"),
    ([(b"etag", b"a\tb")], "a\tb", None),
    ([(b"etag", b"caf\xc3\xa9")], None, None),
    ([(b"etag", b"")], "", None),
    ([], None, None),
])
def test_etag_and_expiry_headers(raw_server, headers, etag, expires):
    s = raw_server(lambda req: reply(200, b"{}", headers))
    r = send1(s.url, "GET", "/v1/vault")
    assert r["etag"] == etag
    # A first occurrence that is not plain text hides the later ones.
    assert r["expires_at"] == (None if expires == "__absent__" else expires)


def test_trailers_are_not_headers(raw_server):
    raw = (b"HTTP/1.1 200 X\r\ntransfer-encoding: chunked\r\nx-zv-expires-at: 5\r\n\r\n"
           b"2\r\n{}\r\n0\r\netag: late\r\nx-zv-expires-at: 6\r\n\r\n")
    s = raw_server(lambda req: raw)
    r = send1(s.url, "GET", "/v1/vault")
    assert (r["status"], r["etag"], r["expires_at"], r["body_hex"]) == (200, None, "5", b"{}".hex())


@pytest.mark.parametrize("size,chunks,ok", [
    (MIB, False, True),
    (16 * MIB, True, True),
    (16 * MIB + 1, True, False),
    (20 * MIB, False, False),
    (20 * MIB, True, False),
])
def test_reply_size_cap(raw_server, size, chunks, ok):
    body = os.urandom(size)
    s = raw_server(lambda req: chunked(200, body) if chunks else reply(200, body))
    r = send1(s.url, "GET", "/v1/audit")
    if ok:
        assert (r["status"], r["body_len"]) == (200, size)
        assert r["body_sha256"] == hashlib.sha256(body).hexdigest()
    else:
        assert "status" not in r
        assert r["error"].startswith(f"could not reach {s.url}: ")


def test_unreachable_server_names_the_system_error():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    r = send1(f"http://127.0.0.1:{port}", "GET", "/v1/vault")
    assert r["error"] == f"could not reach http://127.0.0.1:{port}: Connection refused"
    assert r["has_source"] is True


def test_whole_call_timeout(raw_server):
    s = raw_server(lambda req: None)
    r = send1(s.url, "GET", "/v1/vault", "--timeout-ms", "400")
    assert r["message"] == ("timed out: the answer did not arrive within 400 ms, so the call was given up; the "
                            "server or the network is slow: try again later")


def test_connections_are_reused(raw_server):
    s = raw_server()
    rs = send(s.url, "GET", "/v1/vault", "--repeat", "5")
    assert [r["status"] for r in rs] == [200] * 5
    assert s.connections == 1


@pytest.mark.parametrize("method, sent", [
    ("PUT", 2),  # a signed change goes once: sent again unchanged it is a replay
    ("GET", 3),  # a read keeps the pooled connection, and with it the resend of one found dead
])
def test_a_signed_change_whose_connection_closes_unanswered_is_not_sent_again(raw_server, method, sent):
    def answer(req):
        if len(s.requests) == 2:
            raise OSError("closed without a reply")
        return reply(200, b"{}")
    s = raw_server(answer)
    rs = send(s.url, method, "/v1/secrets/x", "--repeat", "2", "--auth", "signed")
    assert rs[0]["status"] == 200
    assert len(s.requests) == sent
    assert ("error" in rs[1]) == (sent == 2), rs[1]


def test_send_from_several_threads(raw_server):
    s = raw_server(lambda req: reply(200, req["target"].encode()))
    rs = send(s.url, "GET", "/v1/vault", "--repeat", "10", "--threads", "4")
    assert len(rs) == 40
    assert all(bytes.fromhex(r["body_hex"]) == b"/v1/vault" for r in rs)
    # Each thread holds one pooled handle at a time, and each handle keeps its connection.
    assert s.connections <= 4


PROXY_VARS = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]


def test_environment_proxies_are_ignored(raw_server):
    proxy = raw_server()
    target = raw_server()
    env = dict(os.environ, **{v: proxy.url for v in PROXY_VARS}, no_proxy="", NO_PROXY="")
    assert send1(target.url, "GET", "/v1/vault", env=env)["status"] == 200
    assert len(target.requests) == 1
    assert proxy.requests == []


def test_builder_proxy_is_used(raw_server):
    proxy = raw_server()
    env = dict(os.environ, no_proxy="*", NO_PROXY="*")
    target = "http://127.0.0.1:9"
    assert send1(target, "GET", "/v1/vault", "--proxy", proxy.url, env=env)["status"] == 200
    assert proxy.requests[0]["target"] == target + "/v1/vault"


@pytest.mark.parametrize("proxy", ["ftp://proxy.example", "http://[::1", "http://a b"])
def test_invalid_proxy(proxy):
    r = send1("http://127.0.0.1:1", "GET", "/v1/vault", "--proxy", proxy)
    assert r["build_error"] == "invalid_proxy"
    assert r["message"].startswith("the proxy URL is not valid: ")
    assert len(r["message"]) > len("the proxy URL is not valid: ")


def make_ca(tmp_path, name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    (tmp_path / f"{name}.der").write_bytes(cert.public_bytes(serialization.Encoding.DER))
    (tmp_path / f"{name}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def tls_context(tmp_path):
    import ipaddress
    ca_key, ca = make_ca(tmp_path, "test-ca")
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    (tmp_path / "leaf.pem").write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "leaf.key").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp_path / "leaf.pem", tmp_path / "leaf.key")
    return ctx


def test_tls_roots(raw_server, tmp_path):
    s = raw_server(tls=tls_context(tmp_path))
    make_ca(tmp_path, "other-ca")
    ca_pem = str(tmp_path / "test-ca.pem")
    env = dict(os.environ, SSL_CERT_FILE=ca_pem, SSL_CERT_DIR=str(tmp_path), CURL_CA_BUNDLE=ca_pem)
    # The built-in roots alone decide by default; the environment cannot add a root.
    refused = send1(s.url, "GET", "/v1/vault", env=env)
    assert "status" not in refused and refused["has_source"] is True
    other = send1(s.url, "GET", "/v1/vault", "--extra-root", str(tmp_path / "other-ca.der"), env=env)
    assert "status" not in other
    ok = send1(s.url, "GET", "/v1/vault", "--extra-root", str(tmp_path / "other-ca.der"),
               "--extra-root", str(tmp_path / "test-ca.der"))
    assert ok["status"] == 200
    assert s.requests[-1]["target"] == "/v1/vault"


# A few public roots carry a non-positive serial number, which the parser warns about.
@pytest.mark.filterwarnings("ignore::cryptography.utils.CryptographyDeprecationWarning")
def test_built_in_roots_are_the_pinned_certifi_bundle():
    out = subprocess.run([support.tool_path("client_tool"), "roots"], capture_output=True, text=True,
                         check=True)
    bundle = open(certifi.where(), "rb").read()
    # The embedded set is fixed at build time; compare certificate by certificate.
    ours = x509.load_pem_x509_certificates(bytes.fromhex(out.stdout.strip()))
    theirs = x509.load_pem_x509_certificates(bundle)
    assert len(ours) > 50
    assert {c.fingerprint(hashes.SHA256()) for c in ours} == {c.fingerprint(hashes.SHA256()) for c in theirs}
