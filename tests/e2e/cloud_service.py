"""A test cloud print service: TLS with certificates the openssl tool makes at test time, the HTTP
upgrade to a WebSocket (RFC 6455) and its framing written here, and a socket-like object over the
WebSocket so that print_server.py's functions speak the print protocol over it unchanged. Also a
token endpoint (OAuth refresh-token grant) and an HTTP CONNECT proxy for the tests around it.

Standard library only; nothing of the service's code is used.
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

from print_server import GIVE_UP, recv_exact

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def make_certificates(directory):
    """A test CA and a server certificate for 127.0.0.1 and localhost signed by it, and a second,
    unrelated CA with its own server certificate. Paths by name ("ca", "server", "other-ca",
    "other-server"), each with ".crt" and ".key"."""
    os.makedirs(directory, exist_ok=True)

    def run(*arguments):
        subprocess.run(["openssl"] + list(arguments), cwd=directory, check=True, capture_output=True)

    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-keyout", ca + ".key", "-out", ca + ".crt", "-subj", "/CN=" + ca,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    for ca, server in (("ca", "server"), ("other-ca", "other-server")):
        run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=localhost")
        run("x509", "-req", "-in", server + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
            "-days", "1", "-extfile", "san.ext", "-out", server + ".crt")
    return {name: (os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key"))
            for name in ("ca", "server", "other-ca", "other-server")}


def read_http_head(sock, limit=65536):
    """The bytes up to and including the empty line (what came after it is returned as well)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            raise EOFError("closed before the request's end")
        data += piece
        if len(data) > limit:
            raise ValueError("request too long")
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_head(head):
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


class WebSocket:
    """The server's end of a WebSocket on a (TLS) socket, with the socket calls print_server.py uses:
    sendall sends each call as one binary message (in `frame_size` pieces as a fragmented message when
    set), recv returns bytes of received messages (b"" once the peer closed), settimeout applies to it.
    Received messages are kept in `messages` (their payload sizes) for the tests to look at."""

    def __init__(self, sock, rest=b""):
        self.sock = sock
        self.raw = rest
        self.buffer = b""
        self.closed = False
        self.close_code = None
        self.frame_size = None
        self.messages = []
        self.fragments = []
        self.write_lock = threading.Lock()

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def _raw(self, count):
        while len(self.raw) < count:
            piece = self.sock.recv(65536)
            if not piece:
                raise EOFError("the connection ended inside a frame")
            self.raw += piece
        data, self.raw = self.raw[:count], self.raw[count:]
        return data

    def _frame(self):
        first, second = self._raw(2)
        fin, opcode = first & 0x80, first & 0x0F
        if not second & 0x80:
            raise ValueError("a client frame without a mask")
        length = second & 0x7F
        if length == 126:
            length, = struct.unpack(">H", self._raw(2))
        elif length == 127:
            length, = struct.unpack(">Q", self._raw(8))
        mask = self._raw(4)
        payload = bytearray(self._raw(length))
        for i in range(len(payload)):
            payload[i] ^= mask[i % 4]
        return bool(fin), opcode, bytes(payload)

    def _send_frame(self, opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([127]) + struct.pack(">Q", len(payload))
        with self.write_lock:
            self.sock.sendall(head + payload)

    def _fill(self):
        """Reads frames until a data message is complete; False once the peer closed."""
        message = b""
        while True:
            try:
                fin, opcode, payload = self._frame()
            except (EOFError, ConnectionError, ssl.SSLError):
                self.closed = True
                return False
            if opcode == OP_PING:
                self._send_frame(OP_PONG, payload)
                continue
            if opcode == OP_CLOSE:
                self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                if not self.closed:
                    self.closed = True
                    try:
                        self._send_frame(OP_CLOSE, payload[:2])
                    except OSError:
                        pass
                return False
            message += payload
            if fin:
                self.messages.append(len(message))
                self.buffer += message
                return True

    def recv(self, count):
        while not self.buffer:
            if self.closed or not self._fill():
                return b""
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def sendall(self, data):
        if not self.frame_size or len(data) <= self.frame_size:
            self._send_frame(OP_BINARY, data)
            return
        pieces = [data[i:i + self.frame_size] for i in range(0, len(data), self.frame_size)]
        for i, piece in enumerate(pieces):
            self._send_frame(OP_BINARY if i == 0 else OP_CONTINUATION, piece, fin=i == len(pieces) - 1)

    def close(self, code=1000):
        if not self.closed:
            self.closed = True
            try:
                self._send_frame(OP_CLOSE, struct.pack(">H", code))
            except OSError:
                pass
        try:
            self.sock.close()
        except OSError:
            pass

    def cut(self):
        """Ends the TCP connection without a close frame."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.closed = True


class CloudPrintService:
    """Listens with TLS on 127.0.0.1; for each upgrade to the path `path` with the bearer token
    `token` (a callable may decide instead: `authorise(headers)` -> HTTP status), answers 101, reads
    the 8-byte registration (client ID and key, one 4-byte message each) and hands (registration,
    WebSocket) to `on_registered` on a thread of its own. Every upgrade request's first line and
    headers are kept in `upgrades`, refused ones too."""

    def __init__(self, cert, key, on_registered, token="cloud-token-0123456789abcdef", path="/print/client"):
        self.on_registered = on_registered
        self.token = token
        self.path = path
        self.authorise = None
        self.upgrades = []
        self.registrations = []
        self.sockets = []
        self.lock = threading.Condition()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(64)
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.close()
                except OSError:
                    pass

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(GIVE_UP)
            tls = self.context.wrap_socket(raw, server_side=True)
            head, rest = read_http_head(tls)
        except (OSError, ValueError, EOFError) as failure:
            with self.lock:
                self.upgrades.append({"failed": str(failure)})
                self.lock.notify_all()
            raw.close()
            return
        line, headers = parse_head(head)
        status = 101
        if self.authorise is not None:
            status = self.authorise(headers)
        elif headers.get("authorization") != "Bearer " + self.token:
            status = 401
        if line.split(" ")[1:2] != [self.path]:
            status = 404
        with self.lock:
            self.upgrades.append({"line": line, "headers": headers, "status": status})
            self.lock.notify_all()
        if status != 101 or headers.get("upgrade", "").lower() != "websocket":
            tls.sendall(("HTTP/1.1 %d Refused\r\nX-Message: not for you\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n" % (status if status != 101 else 400)).encode("ascii"))
            tls.close()
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode("ascii") + WS_GUID).digest())
        tls.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        ws = WebSocket(tls, rest)
        registration = recv_exact(ws, 8, timeout=10)
        with self.lock:
            self.registrations.append((registration, list(ws.messages)))
            self.lock.notify_all()
        if len(registration) == 8:
            self.on_registered(registration, ws)

    def wait_upgrades(self, count, timeout=GIVE_UP):
        with self.lock:
            self.lock.wait_for(lambda: len(self.upgrades) >= count, timeout)
            return list(self.upgrades)

    def wait_registrations(self, count, timeout=GIVE_UP):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.registrations) >= count, timeout)


class _Listener:
    """A loopback listener that serves each connection on a thread of its own (`_serve`)."""

    def __init__(self):
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()


class TokenEndpoint(_Listener):
    """An HTTPS OAuth token endpoint: a refresh-token grant with `refresh_token` gets `access_token`
    (and a new refresh token); each request's form is kept in `requests`."""

    def __init__(self, cert, key, refresh_token, access_token, new_refresh_token):
        self.refresh_token = refresh_token
        self.access_token = access_token
        self.new_refresh_token = new_refresh_token
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        super().__init__()

    def _serve(self, raw):
        try:
            raw.settimeout(GIVE_UP)
            tls = self.context.wrap_socket(raw, server_side=True)
            head, rest = read_http_head(tls)
            line, headers = parse_head(head)
            length = int(headers.get("content-length", "0"))
            while len(rest) < length:
                rest += tls.recv(length - len(rest))
            form = dict(urllib.parse.parse_qsl(rest.decode("ascii")))
            self.requests.append({"line": line, "headers": headers, "form": form})
            if form.get("grant_type") == "refresh_token" and form.get("refresh_token") == self.refresh_token:
                body = json.dumps({"access_token": self.access_token, "refresh_token": self.new_refresh_token,
                                   "expires_in": 3600, "token_type": "Bearer"}).encode("utf-8")
                status = "200 OK"
            else:
                body = b'{"error":"invalid_grant"}'
                status = "400 Bad Request"
            tls.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         "Connection: close\r\n\r\n" % (status, len(body))).encode("ascii") + body)
            tls.close()
        except (OSError, ValueError, EOFError):
            raw.close()


class ConnectProxy(_Listener):
    """An HTTP proxy that only tunnels (CONNECT); with `credentials` ("user:password") it wants them
    as Basic Proxy-Authorization and answers 407 otherwise. Each request's head is kept."""

    def __init__(self, credentials=None):
        self.credentials = credentials
        super().__init__()

    def _serve(self, client):
        try:
            client.settimeout(GIVE_UP)
            head, rest = read_http_head(client)
            line, headers = parse_head(head)
            self.requests.append({"line": line, "headers": headers})
            method, target = line.split(" ")[:2]
            wanted = None if self.credentials is None else \
                "Basic " + base64.b64encode(self.credentials.encode("utf-8")).decode("ascii")
            if method != "CONNECT" or (wanted is not None and headers.get("proxy-authorization") != wanted):
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                client.close()
                return
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=GIVE_UP)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        except (OSError, ValueError, EOFError):
            client.close()
            return
        client.settimeout(None)
        upstream.settimeout(None)

        def pump(source, target):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    target.sendall(data)
            except OSError:
                pass
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
