"""A memory store the engine cannot reach at its start is named once, at WARNING: the address
tried, what happened (refused, not HTTP, name not resolved, the TLS reason) and the settings to
check; the Elasticsearch client's retry notices and tracebacks stay at DEBUG."""

from __future__ import annotations

import http.server
import logging
import os
import socket
import ssl
import subprocess
import threading

import pytest

from integration_support import public_config, user_turns
from vorn_memory import MemoryManager
from vorn_memory.errors import MemoryConfigurationError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
ADDRESS_SETTINGS = "'host' and 'port' (or ELASTICSEARCH_HOST and ELASTICSEARCH_PORT)"
TLS_SETTINGS = "'ca_certs'"

CA_EXT = ["-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext", "subjectKeyIdentifier=hash"]
LEAF_EXT = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName={san}
"""
CA_CONFIG = """[ca]
default_ca = here
[here]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
""" + LEAF_EXT


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA; a certificate of it for another host name; one for 127.0.0.1 that has expired."""
    d = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=t CA",
            "-keyout", "ca.key", "-out", "ca.crt", *CA_EXT, cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=node", "-keyout", "node.key",
            "-out", "node.csr", cwd=d)
    (d / "elsewhere.ext").write_text(LEAF_EXT.format(san="DNS:elsewhere.test"))
    openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "elsewhere.ext", "-out", "elsewhere.crt",
            cwd=d)
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "ca.cnf").write_text(CA_CONFIG.format(dir=d, san="IP:127.0.0.1"))
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
            "-in", "node.csr", "-out", "expired.crt", "-notext",
            "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", cwd=d)
    return d


class TlsPort:
    """A loopback port that completes TLS handshakes with one certificate, then closes."""

    def __init__(self, cert, key, client_ca=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        if client_ca is not None:
            # As a secured node's transport port: the client must show a certificate.
            self.context.verify_mode = ssl.CERT_REQUIRED
            self.context.load_verify_locations(client_ca)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(conn, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def tls_port(certificates):
    ports = []

    def start(cert, client_ca=None):
        port = TlsPort(certificates / cert, certificates / "node.key",
                       client_ca and certificates / client_ca)
        ports.append(port)
        return port.port

    yield start
    for port in ports:
        port.close()


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]  # closed again: nothing listens there


def address_cases():
    transport = os.environ.get("ELASTICSEARCH_TRANSPORT_PORT")
    es_port = os.environ.get("ELASTICSEARCH_PORT")
    return [
        pytest.param(lambda p, c: (f"http://127.0.0.1:{refused_port()}", {}), "refused",
                     ADDRESS_SETTINGS, id="nothing listens"),
        pytest.param(lambda p, c: (f"http://127.0.0.1:{transport}", {}), "not_http",
                     "transport port", id="transport port for HTTP",
                     marks=pytest.mark.skipif(not transport, reason="no Elasticsearch node")),
        # Was told as a certificate problem, naming 'ca_certs' and not the port.
        pytest.param(lambda p, c: (f"https://127.0.0.1:{p('elsewhere.crt', 'ca.crt')}",
                                   {"verify_certs": False}),
                     "not_http", "transport port (usually 9300)",
                     id="a port that asks for a client certificate"),
        pytest.param(lambda p, c: ("http://no-such-node.invalid:9200", {}), "name_not_resolved",
                     ADDRESS_SETTINGS, id="name not resolved"),
        pytest.param(lambda p, c: (f"https://127.0.0.1:{es_port}", {}), "tls_not_spoken",
                     TLS_SETTINGS, id="https to an http port",
                     marks=pytest.mark.skipif(not es_port, reason="no Elasticsearch node")),
        pytest.param(lambda p, c: (f"http://127.0.0.1:{p('elsewhere.crt')}", {}),
                     "no_http_answer", ADDRESS_SETTINGS, id="http to a TLS port"),
        pytest.param(lambda p, c: (f"https://127.0.0.1:{p('elsewhere.crt')}", {}),
                     "tls_unknown_ca", TLS_SETTINGS, id="unknown CA"),
        pytest.param(lambda p, c: (f"https://127.0.0.1:{p('elsewhere.crt')}",
                                   {"ca_certs": str(c / "ca.crt")}),
                     "tls_host_name", TLS_SETTINGS, id="host name mismatch"),
        pytest.param(lambda p, c: (f"https://127.0.0.1:{p('expired.crt')}",
                                   {"ca_certs": str(c / "ca.crt")}),
                     "tls_expired", TLS_SETTINGS, id="expired certificate"),
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize("target,reason,check", address_cases())
async def test_a_store_that_cannot_be_reached_is_named_once(
        tmp_path, caplog, tls_port, certificates, target, reason, check):
    url, extra = target(tls_port, certificates)
    config = public_config(url, str(tmp_path / "h.db"))
    config["memory_store"]["config"].update(extra)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    with caplog.at_level(logging.DEBUG):
        for _ in range(2):
            assert await manager.add(user_id="u", agent_id="a",
                                     messages=user_turns("Alice works at Acme")) == []
        await manager.aclose()
    named = [r for r in caplog.records if "memory_store_unreachable" in r.getMessage()]
    assert len(named) == 1, [r.getMessage() for r in named]
    line = named[0]
    assert line.levelno == logging.WARNING
    assert f"address={url} " in line.getMessage()
    assert f"reason={reason}:" in line.getMessage() and check in line.getMessage()
    assert "secret" not in line.getMessage()  # the section's password
    # The client's own notices, tracebacks and all, are there for DEBUG readers only.
    loud = [r for r in caplog.records if r.levelno > logging.DEBUG and
            (r.name.startswith(("elastic_transport", "mem0", "urllib3")) or r.exc_info)]
    assert not loud, [(r.name, r.getMessage()) for r in loud]
    assert any(r.name.startswith("elastic_transport") and r.exc_info for r in caplog.records
               if r.levelno == logging.DEBUG)


class NotElasticsearch(http.server.BaseHTTPRequestHandler):
    """An HTTP server of another kind, answering every request alike (no X-Elastic-Product header:
    a real node stamps every answer with it, its 404s too)."""

    status, content_type, body = 200, "application/json", b"{}"

    def do_GET(self):
        self.send_response(self.status)
        self.send_header("content-type", self.content_type)
        self.send_header("content-length", str(len(self.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(self.body)

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    def log_message(self, *args):
        pass


WEB_PAGE = b"<html><body><h1>Not Found</h1></body></html>"
OTHER_SERVERS = [
    pytest.param((200, "application/json", b"{}"), id="200 JSON"),
    pytest.param((200, "text/html", b"<html><body>Welcome</body></html>"), id="200 HTML"),
    # Came through as the client's NotFoundError(404, '<html>...'), the store not named.
    pytest.param((404, "text/html", WEB_PAGE), id="404 HTML"),
]


@pytest.fixture
def other_server(request):
    """The URL of a loopback HTTP server that is not Elasticsearch, answering as `request.param`
    (status, content type, body) says."""
    status, content_type, body = request.param
    handler = type("Answers", (NotElasticsearch,),
                   {"status": status, "content_type": content_type, "body": body})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.asyncio
@pytest.mark.parametrize("other_server", OTHER_SERVERS, indirect=True)
async def test_an_http_server_that_is_not_the_store_is_named_with_its_address(
        tmp_path, caplog, other_server):
    url = other_server
    manager = MemoryManager(config=public_config(url, str(tmp_path / "h.db")),
                            maintenance_settings=NO_MAINTENANCE)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(MemoryConfigurationError) as info:
            await manager.add(user_id="u", agent_id="a",
                              messages=user_turns("Alice works at Acme"))
        await manager.aclose()
    assert "not as Elasticsearch" in str(info.value) and ADDRESS_SETTINGS in str(info.value)
    assert "<html>" not in str(info.value)
    named = [r for r in caplog.records if "memory_store_unreachable" in r.getMessage()]
    assert len(named) == 1 and named[0].levelno == logging.WARNING, named
    assert f"address={url} reason=not_elasticsearch:" in named[0].getMessage()
