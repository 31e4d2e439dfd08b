from collections.abc import Sequence
from typing import Any, Literal, Self, TypedDict, final

# `llm.trading` is a module object of its own (not importable by its dotted name), but it holds
# the very same classes as `_native.trading`, so that module's stubs describe it.
from vesk_quant._native import trading as trading

FinishReason = Literal["Stop", "Length", "ToolCalls", "ContentFilter"]

# A message given as a dict: "role" (str), "content" (str or None), "tool_call_id" (str or None),
# "tool_calls" (JSON text of [{"id", "function_name", "arguments"}, ...], or None).
MessageDict = dict[str, Any]

class ToolCall(TypedDict):
    id: str
    name: str
    arguments: str  # the JSON text as the server sent it

class _ChatResultBase(TypedDict):
    content: str
    finish_reason: FinishReason
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int

class ChatResult(_ChatResultBase, total=False):
    tool_calls: list[ToolCall]  # only when tools were offered and the model called some

# A tool offered to the model: a chat request's "tools" entry ({"type": "function", "function":
# {"name", "description", "parameters"}}) or the bare function dict.
ToolDict = dict[str, Any]

class Attempt(TypedDict):
    status: int | None  # the HTTP status, None when no response arrived
    wait_ms: int  # the wait before this attempt
    elapsed_ms: float
    error: str | None

# `config`: {"backends": [{"base_url", "api_key", "model", "name", "max_tokens", "temperature",
# "timeout_secs"}, ...], "backend": {...}, "retry": {"max_retries", "initial_backoff_ms",
# "max_backoff_ms", "deadline_ms"}, "explain": {"record_decisions", "store_path"},
# "replay": {"mode": "record" | "replay", "path"}}.
def make_backend(config: dict[str, Any]) -> LLMBackend: ...
@final
class LLMBackend:
    def chat(
        self, messages: Sequence[LLMMessage | MessageDict], tools: list[ToolDict] | None = None
    ) -> ChatResult: ...
    def last_call(self) -> list[Attempt]: ...

@final
class LLMMessage:
    def __new__(cls, role: str, content: str, tool_call_id: str | None = None, tool_calls: str | None = None) -> Self: ...
