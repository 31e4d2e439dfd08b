"""An OpenAI-compatible chat-completions server for tests and benchmarks, on the standard library.

Run it as a subprocess: ``python chat_server.py [--tls CERT KEY]`` prints ``PORT <n>`` once it
listens on 127.0.0.1 and serves until killed. It speaks HTTP/1.1 with keep-alive and sets
TCP_NODELAY on every connection (without it, each small response waits for the peer's delayed
acknowledgement, about 40 ms).

Every request to ``/_control/...`` steers the server and is not recorded:

- ``POST /_control/script`` with ``{"responses": [reply, ...], "default": reply}`` queues the answers
  for the next requests (then ``default``, or a plain completion) and forgets recorded requests.
- ``GET /_control/requests`` returns the recorded requests: the raw bytes (base64), method, target,
  headers in order, body (base64), the client's port, when the request had arrived and when its
  answer was about to be sent (``time.monotonic()``, which on Linux is the same clock in every
  process).

A reply holds any of: ``status`` (200), ``headers`` ([[name, value], ...]), ``body`` (text),
``json`` (a value written as the body), ``content`` (a completion with this assistant text),
``filler_bytes`` (a completion whose content is that many "x"), ``repeat`` (the body text repeated
so many times), ``delay`` (seconds to wait before answering), ``close`` (close the connection after
answering).
"""
from __future__ import annotations

import argparse
import base64
import http.client
import json
import os
import socket
import subprocess
import ssl
import sys
import threading
import time
from http import HTTPStatus
from typing import Any

DEFAULT_USAGE = {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}


def completion(content: Any = "pong", finish_reason: str | None = "stop", **extra: Any) -> dict[str, Any]:
    message: dict[str, Any] = {"role": "assistant", "content": content}
    message.update(extra.pop("message", {}))
    body = {
        "id": "chatcmpl-test",
        "object": "chat.completion",
        "created": 0,
        "model": "test-model",
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason}],
        "usage": extra.pop("usage", DEFAULT_USAGE),
    }
    body.update(extra)
    return body


class State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.queue: list[dict[str, Any]] = []
        self.default: dict[str, Any] | None = None
        self.requests: list[dict[str, Any]] = []
        # Bumped by every new script: a request still being answered under an old script (a
        # delayed answer the client gave up on) is not recorded under the new one.
        self.generation = 0

    def next_reply(self) -> tuple[dict[str, Any], int]:
        with self.lock:
            if self.queue:
                return self.queue.pop(0), self.generation
            return self.default or {}, self.generation


STATE = State()
PLAIN = json.dumps(completion()).encode()


def body_of(reply: dict[str, Any]) -> bytes:
    if "body" in reply:
        data = reply["body"].encode("utf-8", "surrogateescape")
        return data * int(reply.get("repeat", 1))
    if "json" in reply:
        return json.dumps(reply["json"]).encode()
    if "filler_bytes" in reply:
        return json.dumps(completion("x" * int(reply["filler_bytes"]))).encode()
    if "content" in reply:
        return json.dumps(completion(reply["content"])).encode()
    return PLAIN


def response_bytes(status: int, headers: list[list[str]], body: bytes) -> bytes:
    try:
        phrase = HTTPStatus(status).phrase
    except ValueError:
        phrase = "Whatever"
    head = [f"HTTP/1.1 {status} {phrase}", "Content-Type: application/json", f"Content-Length: {len(body)}"]
    head += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class Connection:
    def __init__(self, sock: socket.socket, peer: tuple[str, int]) -> None:
        self.sock = sock
        self.peer = peer
        self.buffer = b""

    def read_until(self, marker: bytes) -> bytes | None:
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(marker)
        return head + marker

    def read_exactly(self, n: int) -> bytes | None:
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                return None
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_chunked(self) -> bytes | None:
        body = b""
        while True:
            line = self.read_until(b"\r\n")
            if line is None:
                return None
            size = int(line.strip().split(b";")[0], 16)
            if size == 0:
                self.read_until(b"\r\n")
                return body
            chunk = self.read_exactly(size + 2)
            if chunk is None:
                return None
            body += chunk[:-2]

    def serve(self) -> None:
        while True:
            head = self.read_until(b"\r\n\r\n")
            if head is None:
                return
            started = time.monotonic()
            lines = head[:-4].decode("latin-1").split("\r\n")
            method, target, _version = (lines[0].split(" ", 2) + ["", ""])[:3]
            headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
            headers = [[name, value.strip()] for name, value in headers]
            names = {name.lower(): value for name, value in headers}
            if names.get("transfer-encoding", "").lower() == "chunked":
                body = self.read_chunked()
            else:
                body = self.read_exactly(int(names.get("content-length", "0")))
            if body is None:
                return
            if target.startswith("/_control/"):
                self.sock.sendall(self.control(method, target, body))
                continue
            reply, generation = STATE.next_reply()
            delay = float(reply.get("delay", 0))
            if delay:
                time.sleep(delay)
            answer = response_bytes(int(reply.get("status", 200)), reply.get("headers", []), body_of(reply))
            record = {
                "raw": base64.b64encode(head + body).decode(),
                "method": method,
                "target": target,
                "headers": headers,
                "body": base64.b64encode(body).decode(),
                "peer_port": self.peer[1],
                "started": started,
            }
            # Recorded before the answer leaves: once the client has it, so has the record.
            record["ended"] = time.monotonic()
            with STATE.lock:
                if generation == STATE.generation:
                    STATE.requests.append(record)
            self.sock.sendall(answer)
            if reply.get("close") or names.get("connection", "").lower() == "close":
                return

    def control(self, method: str, target: str, body: bytes) -> bytes:
        if target == "/_control/script" and method == "POST":
            script = json.loads(body or b"{}")
            with STATE.lock:
                STATE.queue = list(script.get("responses", []))
                STATE.default = script.get("default")
                STATE.requests = []
                STATE.generation += 1
            return response_bytes(200, [], b"{}")
        if target == "/_control/requests":
            with STATE.lock:
                data = json.dumps(STATE.requests).encode()
            return response_bytes(200, [], data)
        return response_bytes(404, [], b"{}")


def handle(sock: socket.socket, peer: tuple[str, int], tls: ssl.SSLContext | None) -> None:
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            sock = tls.wrap_socket(sock, server_side=True)
        Connection(sock, peer).serve()
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def exit_with_parent() -> None:
    # The parent holds our stdin; when it goes away (even killed), so do we.
    sys.stdin.buffer.read()
    os._exit(0)


def main() -> None:
    threading.Thread(target=exit_with_parent, daemon=True).start()
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*args.tls)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    while True:
        sock, peer = listener.accept()
        threading.Thread(target=handle, args=(sock, peer, tls), daemon=True).start()


class ChatServer:
    """The server in a subprocess, steered from the test or benchmark process."""

    def __init__(self, tls: tuple[str, str] | None = None) -> None:
        command = [sys.executable, os.path.abspath(__file__)]
        if tls:
            command += ["--tls", *tls]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.process.kill()
            raise RuntimeError(f"chat server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.tls = tls is not None
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}/v1"

    def _control(self, method: str, path: str, body: Any = None) -> Any:
        # http.client never consults proxy settings, so a proxy in the environment cannot get in the way.
        if self.tls:
            connection: http.client.HTTPConnection = http.client.HTTPSConnection(
                "127.0.0.1", self.port, timeout=30, context=ssl._create_unverified_context()
            )
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            data = None if body is None else json.dumps(body)
            connection.request(method, path, body=data)
            return json.loads(connection.getresponse().read())
        finally:
            connection.close()

    def script(self, *responses: dict[str, Any], default: dict[str, Any] | None = None) -> None:
        self._control("POST", "/_control/script", {"responses": list(responses), "default": default})

    def requests(self) -> list[dict[str, Any]]:
        recorded = self._control("GET", "/_control/requests")
        for r in recorded:
            r["raw"] = base64.b64decode(r["raw"])
            r["body"] = base64.b64decode(r["body"])
        return recorded

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if stream:
                stream.close()


if __name__ == "__main__":
    main()
