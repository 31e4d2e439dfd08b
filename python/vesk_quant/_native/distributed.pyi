from collections.abc import Buffer, Sequence
from typing import Any, Self, SupportsFloat, SupportsIndex, TypedDict, final

__version__: str

class UnknownKey(TypedDict):
    key: str
    suggestion: str | None
    line: int | None

_ByteString = bytes | bytearray | Buffer | Sequence[SupportsIndex]

@final
class DistributedRunner:
    def __new__(cls, config_dict: dict[str, Any]) -> Self: ...
    @staticmethod
    def from_toml_file(path: str) -> DistributedRunner: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_toml(self) -> str: ...
    def unknown_keys(self) -> list[UnknownKey]: ...

def py_save_checkpoint(
    iteration: SupportsIndex, policy_state: _ByteString, optimizer_state: _ByteString, rng_state: _ByteString
) -> str: ...
def py_load_checkpoint(json: str) -> tuple[int, bytes]: ...
def py_serialize_metrics(
    step: SupportsIndex,
    reward: SupportsFloat,
    policy_loss: SupportsFloat,
    value_loss: SupportsFloat,
    entropy: SupportsFloat,
    fps: SupportsFloat,
) -> str: ...
def py_load_checkpoint_full(json: str) -> dict[str, Any]: ...
def py_save_checkpoint_full(
    iteration: SupportsIndex,
    policy_state: _ByteString,
    optimizer_state: _ByteString,
    rng_state: _ByteString,
    metrics_history: list[dict[str, Any]],
) -> str: ...
def py_write_file_atomically(path: str, text: str) -> None: ...
