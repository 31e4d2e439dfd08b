"""Optional last demo step: an OpenAI-compatible model comments on the study's result.

It runs only when VESK_DEMO_LLM_URL names a server (with VESK_DEMO_LLM_KEY and
VESK_DEMO_LLM_MODEL); the demo reads these variables, the library itself reads none.
"""
import os
from collections.abc import Callable
from typing import Any

from vesk_quant import llm


def comment_on_study(metrics: dict[str, Any], dsr: float,
                     out: Callable[[str], None] = print) -> dict[str, Any] | None:
    url = os.environ.get("VESK_DEMO_LLM_URL")
    if not url:
        out("  skipped: set VESK_DEMO_LLM_URL (and VESK_DEMO_LLM_KEY, VESK_DEMO_LLM_MODEL) to an")
        out("  OpenAI-compatible server to have a model comment on the result")
        return None
    backend = llm.make_backend({
        "backends": [{"base_url": url, "api_key": os.environ.get("VESK_DEMO_LLM_KEY", "none"),
                      "model": os.environ.get("VESK_DEMO_LLM_MODEL", "gpt-4o-mini"),
                      "max_tokens": 200, "temperature": 0.2, "timeout_secs": 60}],
        "retry": {"max_retries": 2, "deadline_ms": 120_000}})
    summary = ", ".join(f"{k}={v:.4f}" for k, v in metrics.items() if isinstance(v, float))
    messages = [llm.LLMMessage("system", "You are a careful quantitative analyst. Answer in three sentences."),
                llm.LLMMessage("user", f"Walk-forward study of moving-average rules: {summary}; "
                                       f"deflated Sharpe {dsr:.4f}. Is there evidence of skill?")]
    try:
        answer = backend.chat(messages)
    except RuntimeError as e:
        out(f"  the model could not answer: {e}")
        return None
    out(str(answer["content"]).strip())
    out(f"  ({answer['total_tokens']} tokens, {len(backend.last_call())} attempt(s))")
    return dict(answer)
