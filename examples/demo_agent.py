"""The final signal placed by an LLM trading agent, offline.

A model drives the risk-guarded trading tools: it is told the signal, places the order (the tool
parks it and returns a confirmation handle), confirms it, and reports. The model's answers come
from ``agent_conversation.jsonl``, a conversation recorded against the scripted chat server and
played back by the chat client's replay mode, so this step needs no server and no key and prints
the same transcript every time.

``python examples/demo_agent.py --record URL`` records the conversation again against a server at
URL (the scripted test server, or a real model).
"""
import os
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_trading  # noqa: E402

from vesk_quant import trading  # noqa: E402
from vesk_quant.agent import Transcript, TradingAgent, trading_tools  # noqa: E402

CONVERSATION = Path(__file__).with_name("agent_conversation.jsonl")
SYSTEM_PROMPT = ("You are a trading assistant. Place exactly the order you are asked for with place_order, "
                 "confirm it with the confirm_token you receive, then report the order id in one sentence.")


def agent_config(mode: str = "replay", url: str = "http://127.0.0.1:1/v1") -> dict[str, Any]:
    # In replay mode the server is never contacted; the entry only has to be valid.
    return {"backends": [{"base_url": url, "api_key": "demo", "model": "demo-model", "temperature": 0.0}],
            "retry": {"max_retries": 0}, "replay": {"mode": mode, "path": str(CONVERSATION)}}


def place_final_signal(prices: list[float], folds: list[dict[str, Any]], *, mode: str = "replay",
                       url: str = "http://127.0.0.1:1/v1", out: Any = print) -> Transcript:
    """Let the agent place the study's final signal through the two-phase tool; returns the transcript."""
    from vesk_quant import llm

    side, fast, slow = demo_trading.final_signal(prices, folds)
    price = round(prices[-1], 2)
    book = trading.MockTradingBackend()
    metrics = trading.TradingMetrics()
    limits = trading.RiskLimits(max_order_notional=5000.0, max_daily_orders=5,
                                allowed_symbols=[demo_trading.SYMBOL])
    agent = TradingAgent(llm.make_backend(agent_config(mode, url)), trading_tools(book, limits, metrics),
                         SYSTEM_PROMPT, max_steps=4)
    task = (f"The {fast}/{slow} moving-average rule says {side}. Place a limit order: {side} "
            f"{demo_trading.QUANTITY} {demo_trading.SYMBOL} at {price}.")
    transcript = agent.run(task)
    out(transcript.render())
    out(f"  orders on the book: {book.order_count()}; refusals: {len(transcript.refusals)}")
    return transcript


if __name__ == "__main__":
    from synthetic_data import synthetic_prices

    import research_workflow

    if len(sys.argv) == 3 and sys.argv[1] == "--record":
        CONVERSATION.unlink(missing_ok=True)
        prices = synthetic_prices()
        folds = research_workflow.walk_forward_study(prices)
        place_final_signal(prices, folds, mode="record", url=sys.argv[2])
    else:
        prices = synthetic_prices()
        place_final_signal(prices, research_workflow.walk_forward_study(prices))
