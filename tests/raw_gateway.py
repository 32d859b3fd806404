"""A gateway peer written by hand on a bare socket, for the misbehaviour the
development gateway cannot show: a peer that accepts TCP and never answers
the upgrade, or one that floods requests and never reads again."""

from __future__ import annotations

import base64
import hashlib
import socket
import threading
import time
from typing import Callable, Optional

WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def text_frame(text: str) -> bytes:
    """An unmasked server-to-client text frame."""
    payload = text.encode()
    if len(payload) < 126:
        header = bytes([0x81, len(payload)])
    elif len(payload) < 65536:
        header = bytes([0x81, 126]) + len(payload).to_bytes(2, "big")
    else:
        header = bytes([0x81, 127]) + len(payload).to_bytes(8, "big")
    return header + payload


def accept_upgrade(conn: socket.socket) -> None:
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("peer closed during the upgrade")
        head += chunk
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + WEBSOCKET_GUID.encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")


class RawGateway:
    """Listens on 127.0.0.1; each accepted connection is upgraded (unless
    upgrade is False) and handed to `script` on a thread of its own.
    `accepted` holds the monotonic time of every TCP connection accepted."""

    def __init__(self, script: Callable[[socket.socket], None], *, upgrade: bool = True,
                 receive_buffer: Optional[int] = None) -> None:
        self._listener = socket.socket()
        if receive_buffer:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self.accepted: list[float] = []
        self._script = script
        self._upgrade = upgrade
        self._stopped = threading.Event()
        self._connections: list[socket.socket] = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def url(self, host: str = "127.0.0.1", path: str = "/agent/mcp") -> str:
        return f"ws://{host}:{self.port}{path}"

    def _run(self) -> None:
        while not self._stopped.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            self.accepted.append(time.monotonic())
            self._connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        try:
            if self._upgrade:
                accept_upgrade(conn)
            self._script(conn)
        except OSError:
            pass

    def stop(self) -> None:
        self._stopped.set()
        self._thread.join(5)
        for conn in self._connections:
            conn.close()
        self._listener.close()


def hold(conn: socket.socket) -> None:
    """Says nothing and never reads; the connection stays open until stop()."""
    threading.Event().wait()


def flood(requests: Callable[[int], str], stalled: threading.Event) -> Callable:
    """A script that confirms the channel, then sends requests until the agent
    stops reading them (its replies are never read), then holds."""
    def script(conn: socket.socket) -> None:
        conn.sendall(text_frame("ready"))
        conn.settimeout(1.0)
        n = 0
        try:
            while True:
                conn.sendall(text_frame(requests(n)))
                n += 1
        except socket.timeout:
            stalled.set()
        hold(conn)
    return script
