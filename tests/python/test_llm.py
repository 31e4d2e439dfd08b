"""The LLM chat client from Python, against a real OpenAI-compatible server in a subprocess."""
import _thread
import inspect
import json
import logging
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vesk_llm
from vesk_quant import _native
from vesk_quant._native import llm

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chat_server import ChatServer, completion  # noqa: E402

KEY = "sk-test-4f9a1c"
ASK = [{"role": "user", "content": "hi"}]


def config(url, **retry):
    backend = {"base_url": url, "api_key": KEY, "model": "test-model"}
    backend.update(retry.pop("backend", {}))
    out = {"backends": [backend]}
    retry.setdefault("initial_backoff_ms", 20)
    out["retry"] = retry
    return out


def backend_for(server, **retry):
    return llm.make_backend(config(server.url, **retry))


def sent(server):
    """The JSON bodies the server received, in order."""
    return [json.loads(r["body"]) for r in server.requests()]


# ---- the module and its classes ------------------------------------------------------------


def test_module_contents_in_order():
    for module in (llm, vesk_llm):
        names = [n for n in vars(module) if not n.startswith("__")]
        assert names == ["make_backend", "LLMBackend", "LLMMessage", "trading"]
        assert not hasattr(module, "__version__")
    assert vesk_llm.LLMBackend is llm.LLMBackend
    assert vesk_llm.trading.RiskLimits is _native.trading.RiskLimits


def test_signatures_and_construction():
    assert str(inspect.signature(llm.make_backend)) == "(config)"
    assert str(inspect.signature(llm.LLMBackend.chat)) == "(self, /, messages, tools=None)"
    assert str(inspect.signature(llm.LLMMessage)) == "(role, content, tool_call_id=None, tool_calls=None)"
    with pytest.raises(TypeError):
        llm.LLMBackend()
    with pytest.raises(TypeError, match="argument 'content'"):
        llm.LLMMessage("user", 3)
    with pytest.raises(TypeError, match="argument 'tool_calls'"):
        llm.LLMMessage("user", "x", None, ["not", "text"])


@pytest.mark.parametrize(
    "message, shown",
    [
        (llm.LLMMessage("tool", "ok", "call_1"), 'LLMMessage(role=tool, content="ok", tool_call_id=call_1)'),
        (llm.LLMMessage("user", "hi"), 'LLMMessage(role=user, content="hi")'),
        (llm.LLMMessage("user", 'a "q" \\ b'), 'LLMMessage(role=user, content="a \\"q\\" \\\\ b")'),
        (llm.LLMMessage("user", "t\tr\rn\nz\0"), 'LLMMessage(role=user, content="t\\tr\\rn\\nz\\0")'),
        # Everything str.isprintable() rejects, not only ASCII controls; other letters stay.
        (llm.LLMMessage("user", "\x07\x7f\x85\u200b\u2028\u00a0 é价😀"),
         'LLMMessage(role=user, content="\\u{7}\\u{7f}\\u{85}\\u{200b}\\u{2028}\\u{a0} é价😀")'),
        (llm.LLMMessage("user", "x", None, '[{"id": "c"}]'), 'LLMMessage(role=user, content="x")'),
    ],
)
def test_message_repr(message, shown):
    assert repr(message) == shown


# ---- configuration ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cfg, error, text",
    [
        ({}, ValueError, "validation: backends at least one backend is required"),
        ({"backends": []}, ValueError, "validation: backends at least one backend is required"),
        ({"backends": [{"api_key": KEY, "model": "m"}]}, ValueError,
         "config parse error: missing field `base_url`\nin `backends`\n"),
        ({"backends": [{"base_url": "http://h", "api_key": KEY, "model": "m"}], "retry": {"max_retries": 1.0}},
         ValueError, "config parse error: invalid type: floating point `1.0`, expected u32\nin `retry.max_retries`\n"),
        ({"backends": [{"base_url": "http://h", "api_key": KEY, "model": "m"}], "explain": {"store_path": None}},
         ValueError, "config parse error: unsupported unit type"),
        ({"backends": [{"base_url": "http://h", "api_key": KEY, "model": "m", "max_tokens": 2**64 - 1}]},
         ValueError, "config parse error: u64 value was too large"),
        ({"backends": [{"base_url": "HTTP://h", "api_key": KEY, "model": "m"}]}, ValueError,
         "validation: backends[0].base_url must start with http:// or https://, got HTTP://h"),
        ({"backends": [{"base_url": "http://h", "api_key": "<set-me>", "model": "m"}]}, ValueError,
         "validation: backends[0].api_key api_key is empty or unset placeholder"),
        ({"backends": (1,)}, TypeError, "unsupported type: tuple"),
        ({"backends": [{"base_url": "http://h", "api_key": KEY, "model": "m", "temperature": float("nan")}]},
         ValueError, "NaN/Inf not allowed"),
    ],
)
def test_configuration_errors(cfg, error, text):
    with pytest.raises(error) as caught:
        llm.make_backend(cfg)
    assert str(caught.value) == text


def test_configuration_shapes():
    with pytest.raises(TypeError, match="argument 'config'"):
        llm.make_backend([("backends", [])])
    good = {"base_url": "http://h", "api_key": KEY, "model": "m"}
    assert repr(llm.make_backend({"backend": good})) == "LLMBackend(OpenAICompatBackend)"
    explained = llm.make_backend({"backends": [good], "explain": {"record_decisions": True}})
    assert repr(explained) == "LLMBackend(OpenAICompatBackend)"
    assert explained.last_call() == []


def test_unknown_keys_warn_with_a_suggestion():
    cfg = {"backends": [{"base_url": "http://h", "api_key": KEY, "model": "m"}], "retry": {"max_retires": 1}}
    with pytest.warns(UserWarning) as caught:
        llm.make_backend(cfg)
    assert [str(w.message) for w in caught] == [
        "make_backend: unknown key ignored: 'retry.max_retires' (did you mean 'max_retries'?)"
    ]


@pytest.mark.parametrize("key", ["sk-x\r\nX-Injected: yes", "sk-from-file\n", "sk\x00x", "sk\x1bx"])
def test_a_key_with_a_control_character_is_refused_and_never_sent(server, key):
    cfg = config(server.url, backend={"api_key": key})
    with pytest.raises(ValueError) as caught:
        llm.make_backend(cfg)
    assert str(caught.value) == "validation: backends[0].api_key api_key contains a control character"
    assert server.requests() == []


# ---- requests on the wire --------------------------------------------------------------------


def test_exact_request_bytes_and_headers(server):
    backend = backend_for(server)
    backend.chat([llm.LLMMessage("system", "be brief"), {"role": "user", "content": "价格?"}])
    (request,) = server.requests()
    assert request["method"] == "POST"
    assert request["target"] == "/v1/chat/completions"
    assert request["body"] == (
        '{"max_tokens":1024,"messages":[{"content":"be brief","role":"system"},{"content":"价格?","role":"user"}],'
        '"model":"test-model","temperature":0.699999988079071,"tools":[]}'
    ).encode()
    headers = {name.lower(): value for name, value in request["headers"]}
    assert headers["authorization"] == f"Bearer {KEY}"
    assert headers["content-type"] == "application/json"
    assert "expect" not in headers


def test_url_is_joined_as_given(server):
    cfg = config(server.url + "/")
    cfg["backends"][0]["temperature"] = 1
    cfg["backends"][0]["max_tokens"] = 7
    llm.make_backend(cfg).chat([])
    (request,) = server.requests()
    assert request["target"] == "/v1//chat/completions"
    assert request["body"] == b'{"max_tokens":7,"messages":[],"model":"test-model","temperature":1.0,"tools":[]}'


def test_message_conversions(server):
    calls = json.dumps([{"id": "c1", "function_name": "quote", "arguments": '{"s":"BTC"}', "extra": 1}])
    backend = backend_for(server)
    backend.chat(
        (
            {"role": "User", "content": None},
            {"role": "SYSTEM"},
            {"role": "assistant", "content": "", "tool_calls": calls},
            {"role": "tool", "content": "42", "tool_call_id": "c1"},
            llm.LLMMessage("assistant", "x", None, '[["c2", "f", ""]]'),
            llm.LLMMessage("assistant", "y", None, "[]"),
        )
    )
    assert sent(server)[0]["messages"] == [
        {"content": "", "role": "user"},
        {"content": "", "role": "user"},
        {"content": "", "role": "assistant",
         "tool_calls": [{"function": {"arguments": '{"s":"BTC"}', "name": "quote"}, "id": "c1", "type": "function"}]},
        {"content": "42", "role": "tool", "tool_call_id": "c1"},
        {"content": "x", "role": "assistant",
         "tool_calls": [{"function": {"arguments": "", "name": "f"}, "id": "c2", "type": "function"}]},
        {"content": "y", "role": "assistant", "tool_calls": []},
    ]


@pytest.mark.parametrize(
    "messages, error, text",
    [
        ("hi", TypeError, "argument 'messages'"),
        (5, TypeError, "argument 'messages'"),
        ([["user", "hi"]], TypeError, "each message must be LLMMessage or dict"),
        ([{"content": "hi"}], ValueError, "dict message missing 'role'"),
        ([{"role": 1, "content": "hi"}], ValueError, "dict message missing 'role'"),
        # Data that the request cannot carry is refused rather than dropped.
        ([{"role": "user", "content": [{"type": "text", "text": "hi"}]}], TypeError,
         r"messages\[0\]\['content'\] must be str or None, not list"),
        ([ASK[0], {"role": "tool", "content": "1", "tool_call_id": 7}], TypeError,
         r"messages\[1\]\['tool_call_id'\] must be str or None, not int"),
        ([{"role": "assistant", "content": "", "tool_calls": [{"id": "c"}]}], TypeError,
         r"messages\[0\]\['tool_calls'\] must be str or None, not list"),
        ([{"role": "assistant", "content": "", "tool_calls": "not json"}], ValueError, "invalid tool_calls: "),
        ([llm.LLMMessage("assistant", "", None, '[{"id": "c"}]')], ValueError,
         "invalid tool_calls: missing field `function_name`"),
    ],
)
def test_messages_that_cannot_be_sent(server, messages, error, text):
    with pytest.raises(error, match=text):
        backend_for(server).chat(messages)
    assert server.requests() == []


# ---- responses -----------------------------------------------------------------------------


def test_result_dict(server):
    server.script(
        {"json": completion("hello", usage={"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 0})},
        {"json": completion(None, "tool_calls", message={"tool_calls": [
            {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}]})},
        {"json": {"choices": []}},
        {"json": completion("x", "length", usage={"prompt_tokens": 2**64 - 1, "completion_tokens": 9})},
    )
    backend = backend_for(server)
    first = backend.chat(ASK)
    assert list(first) == ["content", "finish_reason", "prompt_tokens", "completion_tokens", "total_tokens"]
    assert first == {"content": "hello", "finish_reason": "Stop", "prompt_tokens": 10, "completion_tokens": 5,
                     "total_tokens": 15}
    assert backend.chat(ASK) == {"content": "", "finish_reason": "ToolCalls", "prompt_tokens": 3,
                                 "completion_tokens": 1, "total_tokens": 4}
    assert backend.chat(ASK)["finish_reason"] == "Stop"
    # A total that would wrap saturates.
    assert backend.chat(ASK)["total_tokens"] == 2**64 - 1


@pytest.mark.parametrize(
    "reply, text",
    [
        ({"status": 401, "body": "bad key"}, "backend error: status 401 Unauthorized: bad key"),
        ({"status": 405, "body": ""}, "backend error: status 405 Method Not Allowed: "),
        ({"status": 301, "headers": [["Location", "/elsewhere"]], "body": "moved"},
         "backend error: status 301 Moved Permanently: moved"),
        ({"status": 404, "body": "no"}, "backend error: status 404 Not Found: no"),
        ({"body": '{"object": "chat.completion"}'},
         "parse error: decode: missing field `choices` at line 1 column 29"),
        ({"json": completion(message={"tool_calls": [{"id": "c", "function": {"name": "f"}}]})},
         "parse error: decode: "),
    ],
)
def test_errors_a_retry_cannot_change_take_one_attempt(server, reply, text):
    server.script(reply, default={"content": "should not be asked"})
    backend = backend_for(server)
    with pytest.raises(RuntimeError) as caught:
        backend.chat(ASK)
    assert str(caught.value).startswith(text)
    assert len(server.requests()) == 1
    assert [a["wait_ms"] for a in backend.last_call()] == [0]


def test_server_errors_are_retried_with_growing_waits(server):
    server.script({"status": 503}, {"status": 503}, {"status": 503}, {"content": "finally"})
    backend = backend_for(server, initial_backoff_ms=100)
    assert backend.chat(ASK)["content"] == "finally"
    requests = server.requests()
    assert len(requests) == 4
    attempts = backend.last_call()
    assert [a["status"] for a in attempts] == [503, 503, 503, 200]
    waits = [a["wait_ms"] for a in attempts]
    assert waits[0] == 0
    for wait, base in zip(waits[1:], (100, 200, 400)):
        assert 0.9 * base <= wait < 1.1 * base
    # The server saw the waits too.
    gaps = [b["started"] - a["ended"] for a, b in zip(requests, requests[1:])]
    for gap, wait in zip(gaps, waits[1:]):
        assert gap >= wait / 1000 * 0.95
    assert attempts[-1]["error"] is None
    assert attempts[0]["error"].startswith("backend error: status 503 Service Unavailable: ")
    assert all(isinstance(a["elapsed_ms"], float) for a in attempts)


def test_timeouts_conflicts_and_rate_limits_are_retried(server):
    server.script({"status": 429, "headers": [["Retry-After", "0"]]}, {"status": 408}, {"status": 409}, {"content": "ok"})
    backend = backend_for(server, initial_backoff_ms=10)
    assert backend.chat(ASK)["content"] == "ok"
    assert [a["status"] for a in backend.last_call()] == [429, 408, 409, 200]
    # A hint of 0 s makes the next attempt start at once; a long hint never lengthens the wait.
    assert backend.last_call()[1]["wait_ms"] == 0
    server.script({"status": 429, "headers": [["Retry-After", "10"]]}, {"content": "ok"})
    backend = backend_for(server, initial_backoff_ms=200)
    backend.chat(ASK)
    assert 180 <= backend.last_call()[1]["wait_ms"] < 220


def test_rate_limit_messages(server):
    backend = backend_for(server, max_retries=0)
    for headers, text in [
        ([["Retry-After", "30"]], "rate limited (retry_after=Some(30)s)"),
        ([["retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"]], "rate limited (retry_after=Nones)"),
        ([], "rate limited (retry_after=Nones)"),
    ]:
        server.script({"status": 429, "headers": headers})
        with pytest.raises(RuntimeError) as caught:
            backend.chat(ASK)
        assert str(caught.value) == text


def test_null_content_reads_as_empty_text(server):
    server.script({"json": completion(None)})
    assert backend_for(server).chat(ASK)["content"] == ""


def test_bodies_are_bounded(server):
    # An error body is cut to 64 KiB on a character boundary.
    server.script({"status": 500, "body": "价", "repeat": 400_000})
    with pytest.raises(RuntimeError) as caught:
        backend_for(server, max_retries=0).chat(ASK)
    message = str(caught.value)
    head = "backend error: status 500 Internal Server Error: "
    assert message.startswith(head)
    shown = message[len(head):]
    assert set(shown) == {"价"} and len(shown.encode()) <= 64 * 1024 and len(shown) == 64 * 1024 // 3
    # A success body over 64 MiB is refused, not held.
    server.script({"filler_bytes": 64 * 1024 * 1024 + 1})
    with pytest.raises(RuntimeError, match="^parse error: decode: the response body exceeds 64 MiB$"):
        backend_for(server, max_retries=2).chat(ASK)
    assert len(server.requests()) == 1


def test_large_bodies_go_through_without_a_stall(server):
    # libcurl waits about a second for "100 Continue" before a large body unless told not to.
    big = "y" * (2 * 1024 * 1024)
    server.script({"filler_bytes": 2 * 1024 * 1024})
    backend = backend_for(server)
    result = backend.chat([{"role": "user", "content": big}])
    assert result["content"] == "x" * (2 * 1024 * 1024)
    (request,) = server.requests()
    assert json.loads(request["body"])["messages"][0]["content"] == big
    assert "expect" not in {name.lower() for name, _ in request["headers"]}
    assert backend.last_call()[0]["elapsed_ms"] < 900


def test_one_connection_serves_many_calls(server):
    backend = backend_for(server)
    for _ in range(100):
        backend.chat(ASK)
    requests = server.requests()
    assert len(requests) == 100
    assert len({r["peer_port"] for r in requests}) == 1


def test_only_the_first_backend_is_contacted(server):
    cfg = config(server.url + "/first")
    cfg["backends"].append({"base_url": server.url + "/second", "api_key": KEY, "model": "m"})
    server.script({"status": 500}, {"status": 500})
    llm.make_backend(cfg).chat(ASK)
    assert [r["target"] for r in server.requests()] == ["/v1/first/chat/completions"] * 3


# ---- failures without a response -------------------------------------------------------------


def test_network_failures(server):
    dead = llm.make_backend(config("http://127.0.0.1:9", max_retries=1, initial_backoff_ms=1))
    with pytest.raises(RuntimeError, match="^network error: "):
        dead.chat(ASK)
    assert [a["status"] for a in dead.last_call()] == [None, None]
    # A request that cannot even be formed is not retried.
    malformed = llm.make_backend(config("http://bad host", max_retries=3))
    with pytest.raises(RuntimeError, match="^network error: "):
        malformed.chat(ASK)
    assert len(malformed.last_call()) == 1


def test_timeouts(server):
    server.script({"delay": 3})
    slow = llm.make_backend(config(server.url, max_retries=0, backend={"timeout_secs": 1}))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^network error: .*[Tt]imed? ?out"):
        slow.chat(ASK)
    assert time.monotonic() - started < 2.5
    # 0 is not "no timeout": the call fails at once and sends nothing.
    server.script()
    instant = llm.make_backend(config(server.url, backend={"timeout_secs": 0}))
    with pytest.raises(RuntimeError, match="^network error: operation timed out"):
        instant.chat(ASK)
    assert server.requests() == []
    assert len(instant.last_call()) == 1
    # A huge timeout is saturated, not wrapped into a tiny one.
    huge = llm.make_backend(config(server.url, backend={"timeout_secs": 2**63 - 1}))
    assert huge.chat(ASK)["content"] == "pong"


def test_tls_failures(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True,
    )
    server = ChatServer(tls=(str(cert), str(key)))
    try:
        backend = llm.make_backend(config(server.url, max_retries=0))
        with pytest.raises(RuntimeError, match="^network error: .*certificate"):
            backend.chat(ASK)
        assert server.requests() == []
        # Plain HTTP against the TLS port gets no response either.
        with pytest.raises(RuntimeError, match="^network error: "):
            llm.make_backend(config(f"http://127.0.0.1:{server.port}/v1", max_retries=0)).chat(ASK)
    finally:
        server.stop()


def test_proxy_settings_are_honoured(server, monkeypatch):
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{server.port}")
    monkeypatch.delenv("no_proxy")
    monkeypatch.delenv("NO_PROXY")
    llm.make_backend(config("http://llm.invalid/v1")).chat(ASK)
    (request,) = server.requests()
    assert request["target"] == "http://llm.invalid/v1/chat/completions"


# ---- the key stays secret -----------------------------------------------------------------


def test_the_key_appears_in_no_error_log_or_repr(server, caplog):
    echo = f"invalid api key {KEY}"
    server.script({"status": 500, "body": echo}, {"status": 401, "body": echo})
    backend = backend_for(server, max_retries=1)
    with caplog.at_level(logging.DEBUG, logger="vesk_quant"):
        with pytest.raises(RuntimeError) as caught:
            backend.chat(ASK)
    assert str(caught.value) == "backend error: status 401 Unauthorized: invalid api key ***"
    texts = [str(caught.value), repr(backend), json.dumps(backend.last_call())]
    texts += [r.getMessage() + json.dumps(getattr(r, "fields", {})) for r in caplog.records]
    assert caplog.records, "the retry was logged"
    assert all(KEY not in t for t in texts)
    assert KEY in server.requests()[0]["raw"].decode()


def test_one_info_record_per_retry(server, caplog):
    server.script({"status": 503}, {"status": 502}, {"content": "ok"})
    backend = backend_for(server)
    with caplog.at_level(logging.INFO, logger="vesk_quant.llm"):
        backend.chat(ASK)
    records = [r for r in caplog.records if r.name == "vesk_quant.llm"]
    assert [r.levelno for r in records] == [logging.INFO, logging.INFO]
    assert [r.fields["attempt"] for r in records] == ["1", "2"]
    assert [r.fields["status"] for r in records] == ["503", "502"]
    assert [int(r.fields["wait_ms"]) for r in records] == [a["wait_ms"] for a in backend.last_call()[1:]]


# ---- the interpreter stays free ----------------------------------------------------------------


def test_other_threads_run_during_a_request(server):
    server.script({"delay": 2})
    backend = backend_for(server)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        backend.chat(ASK)
    finally:
        stop.set()
        counter.join()
    assert ticks > 200


def test_two_threads_on_one_backend_take_turns(server):
    server.script(default={"delay": 0.3})
    backend = backend_for(server)
    errors = []

    def call():
        try:
            backend.chat(ASK)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    spans = sorted((r["started"], r["ended"]) for r in server.requests())
    assert len(spans) == 3
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start >= end


@pytest.mark.parametrize("where", ["server", "retry wait", "turn"])
def test_ctrl_c_ends_a_long_wait(server, where):
    other = None
    if where == "server":
        server.script({"delay": 5})
        backend = backend_for(server)
    elif where == "retry wait":
        server.script({"status": 503})
        backend = backend_for(server, initial_backoff_ms=5000, max_backoff_ms=5000)
    else:
        # Another thread's call holds the backend; this one waits for its turn.
        server.script({"delay": 2})
        backend = backend_for(server)
        other = threading.Thread(target=backend.chat, args=(ASK,))
        other.start()
        time.sleep(0.2)
    fired = []

    def interrupt():
        time.sleep(0.5)
        fired.append(time.monotonic())
        _thread.interrupt_main()

    threading.Thread(target=interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        backend.chat(ASK)
    assert time.monotonic() - fired[0] < 0.3
    if other:
        other.join()
    # The backend is usable afterwards.
    server.script()
    assert backend.chat(ASK)["content"] == "pong"


def test_deadline_bounds_the_whole_call(server):
    server.script(default={"status": 503, "delay": 0.4})
    backend = backend_for(server, max_retries=10, initial_backoff_ms=10, deadline_ms=1000,
                          backend={"timeout_secs": 30})
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="network error: the call's deadline of 1000 ms was reached"):
        backend.chat(ASK)
    elapsed = time.monotonic() - started
    assert 0.95 <= elapsed < 1.4
    assert len(backend.last_call()) == 3
    # A deadline that leaves room changes nothing.
    server.script()
    assert backend.chat(ASK)["content"] == "pong"


# ---- record and replay ------------------------------------------------------------------------


def test_replay_answers_identically_without_the_server(tmp_path):
    path = tmp_path / "calls" / "llm.jsonl"
    server = ChatServer()
    try:
        server.script({"content": "first"}, {"status": 503}, {"json": completion("second", "length")},
                      {"status": 400, "body": "no"})
        recorder = llm.make_backend({**config(server.url), "replay": {"mode": "record", "path": str(path)}})
        conversations = [ASK, [{"role": "user", "content": "again"}], [{"role": "user", "content": "bad"}]]
        answers = [recorder.chat(conversations[0]), recorder.chat(conversations[1])]
        with pytest.raises(RuntimeError) as recorded_error:
            recorder.chat(conversations[2])
        recorded_attempts = recorder.last_call()
    finally:
        server.stop()
    lines = path.read_text().splitlines()
    assert len(lines) == 3
    assert KEY not in path.read_text()
    assert [len(json.loads(line)["attempts"]) for line in lines] == [1, 2, 1]

    replayer = llm.make_backend({**config(server.url), "replay": {"mode": "replay", "path": str(path)}})
    assert [replayer.chat(conversations[0]), replayer.chat(conversations[1])] == answers
    with pytest.raises(RuntimeError) as replayed_error:
        replayer.chat(conversations[2])
    assert str(replayed_error.value) == str(recorded_error.value)
    assert replayer.last_call() == recorded_attempts
    with pytest.raises(RuntimeError, match="^replay: no recorded answer for request [0-9a-f]{64} in "):
        replayer.chat([{"role": "user", "content": "never asked"}])


def test_replay_file_must_exist(tmp_path):
    with pytest.raises(RuntimeError, match="absent.jsonl"):
        llm.make_backend({**config("http://h"), "replay": {"mode": "replay", "path": str(tmp_path / "absent.jsonl")}})


# ---- interpreter exit -------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["server", "retry wait"])
def test_interpreter_exit_during_a_call_in_a_daemon_thread(running_server, where):
    # The daemon thread's call comes back (the answer arrives, or a retry is logged) while the
    # interpreter is shutting down, held there by a slow finaliser: the interpreter ends the
    # thread as it takes the lock back, and the process must still exit cleanly.
    if where == "server":
        running_server.script(default={"delay": 1})
        cfg = config(running_server.url)
    else:
        running_server.script(default={"status": 503})
        cfg = config(running_server.url, initial_backoff_ms=1000, max_backoff_ms=1000)
    # The thread runs chat itself, so no frame of it keeps the main module's globals (and the slow
    # finaliser among them) alive.
    code = f"""
import threading, time, vesk_llm
class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(2.5)
holder = SlowFinaliser()
backend = vesk_llm.make_backend({cfg!r})
threading.Thread(target=backend.chat, args=([{{"role": "user", "content": "hi"}}],), daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
