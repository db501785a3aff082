#!/usr/bin/env python3
"""tls_relay: the relays of bench/run's https runs.

A plain HTTP server on PLAIN_ADDRESS:8083 answers every request with a 307
redirect to https://TLS_ADDRESS:8443/message; a TLS server there (with the
certificate CERT and key KEY) answers "HTTP/1.1 200 OK" with the body "ok".
So a notification to PLAIN_ADDRESS takes trvx-notify's https path: it follows
the redirect, loads OpenSSL, verifies the certificate against the trust store
bench/run gives it, makes the handshake and posts again over TLS.

A second TLS server on PROXY_ADDRESS:8443 (certificate PROXY_CERT, key
PROXY_KEY) answers every request with the same 200 "ok": it stands for an
https proxy (HTTP_PROXY=https://PROXY_ADDRESS:8443) that delivers the
absolute-form POST a plain http relay URL gets through it.

    tls_relay.py PLAIN_ADDRESS TLS_ADDRESS CERT KEY PROXY_ADDRESS PROXY_CERT PROXY_KEY [SECONDS]

Each connection is closed after its answer. It prints "ready" once both
servers listen and stops after SECONDS (default 1800) or on SIGTERM.
"""
import signal
import socketserver
import ssl
import sys
import threading

PLAIN_PORT = 8083
TLS_PORT = 8443
MAX_REQUEST = 1 << 20


def read_request(sock):
    """Reads one request: the head up to the blank line and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk or len(data) > MAX_REQUEST:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def make_handler(answer):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                if read_request(self.request):
                    self.request.sendall(answer)
            except (OSError, ssl.SSLError):
                pass

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        return self.context.wrap_socket(sock, server_side=True), addr


def main():
    if len(sys.argv) not in (8, 9):
        sys.exit(__doc__)
    plain, tls, cert, key, proxy, proxyCert, proxyKey = sys.argv[1:8]
    lifetime = float(sys.argv[8]) if len(sys.argv) == 9 else 1800
    location = f"https://{tls}:{TLS_PORT}/message".encode()
    redirect = (b"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    proxyContext = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    proxyContext.load_cert_chain(proxyCert, proxyKey)
    servers = [Server((plain, PLAIN_PORT), make_handler(redirect)),
               TlsServer((tls, TLS_PORT), make_handler(ok), context),
               TlsServer((proxy, TLS_PORT), make_handler(ok), proxyContext)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait(lifetime)
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
