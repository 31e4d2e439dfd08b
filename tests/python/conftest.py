"""Fixtures shared by the suites that talk to the scripted chat server (chat_server.py)."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chat_server import ChatServer  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def no_proxy_for_loopback():
    # A proxy set in the environment must not stand between the client and the local server.
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("no_proxy", "127.0.0.1,localhost")
        mp.setenv("NO_PROXY", "127.0.0.1,localhost")
        yield


@pytest.fixture(scope="module")
def running_server():
    server = ChatServer()
    yield server
    server.stop()


@pytest.fixture
def server(running_server):
    running_server.script()
    return running_server
