"""Chat round trips per second against a local OpenAI-compatible server, ours against `openai`.

The server (tests/python/chat_server.py) runs in its own process on 127.0.0.1 and answers every
request with the same small completion. Three clients talk to it one request at a time, in turn:

- ceiling: a bare keep-alive socket that sends prebuilt request bytes and reads each answer, the
  most that this server can serve one client;
- ours: ``LLMBackend.chat`` (no retries needed, none happen);
- openai: the official client, ``OpenAI(max_retries=0).chat.completions.create``, same messages.

Each rate is the best of a few runs; the ratio is ours over openai.
"""
import os
import socket
import sys
import time
from pathlib import Path

import openai

from vesk_quant import llm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from chat_server import ChatServer  # noqa: E402

CALLS = 2_000
RUNS = 3
MESSAGES = [
    {"role": "system", "content": "You are a terse trading assistant."},
    {"role": "user", "content": "Summarise the last backtest in one sentence."},
]


def best_rate(call, n=CALLS, runs=RUNS):
    for _ in range(50):  # warm up: connections, caches
        call()
    best = 0.0
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(n):
            call()
        best = max(best, n / (time.perf_counter() - start))
    return best


def raw_client(port):
    body = (
        b'{"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"bench",'
        b'"temperature":0.699999988079071,"tools":[]}'
    )
    request = (
        f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer sk-bench\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""

    def call():
        nonlocal pending
        sock.sendall(request)
        while b"\r\n\r\n" not in pending:
            pending += sock.recv(65536)
        head, _, rest = pending.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        while len(rest) < length:
            rest += sock.recv(65536)
        pending = rest[length:]

    return call, sock


def main():
    # The clients honour proxy settings; the local server must be reached directly.
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    server = ChatServer()
    try:
        raw_call, sock = raw_client(server.port)
        ceiling = best_rate(raw_call)
        sock.close()

        ours = llm.make_backend(
            {"backends": [{"base_url": server.url, "api_key": "sk-bench", "model": "bench"}], "retry": {"max_retries": 0}}
        )
        ours_rate = best_rate(lambda: ours.chat(MESSAGES))

        client = openai.OpenAI(base_url=server.url, api_key="sk-bench", max_retries=0)
        peer_rate = best_rate(lambda: client.chat.completions.create(model="bench", messages=MESSAGES))
        client.close()
    finally:
        server.stop()

    print(f"chat round trips per second, {CALLS} sequential calls, best of {RUNS}:")
    print(f"  server ceiling (bare socket) {ceiling:10.0f}/s")
    print(f"  vesk_quant.llm               {ours_rate:10.0f}/s")
    print(f"  openai {openai.__version__:<21} {peer_rate:10.0f}/s")
    print(f"  ratio ours / openai          {ours_rate / peer_rate:10.2f}x")


if __name__ == "__main__":
    main()
