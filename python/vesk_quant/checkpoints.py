"""A directory of training checkpoints that survives crashes.

Each checkpoint is one file, ``ckpt-<iteration>.json``, holding the text of
``distributed.py_save_checkpoint``. Files are written with the native atomic file write (a
temporary file in the same directory, flushed to disk, renamed over the target), so a crash at
any moment leaves every ``ckpt-*.json`` whole: the old content or the new, never a torn mixture.
Only the newest ``keep_checkpoints_num`` checkpoints (by iteration) are kept.

    store = CheckpointStore(config["fault_tolerance"]["checkpoint_dir"], keep_checkpoints_num=5)
    store.save(distributed.py_save_checkpoint(it, policy, optimizer, rng))
    newest = store.latest()  # dict of the six fields, or None
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any

from ._native import distributed

__all__ = ["CheckpointStore"]

_NAME = re.compile(r"ckpt-(\d+)\.json")


class CheckpointStore:
    """Checkpoint files ``ckpt-<iteration>.json`` in ``checkpoint_dir``, the newest N kept."""

    def __init__(self, checkpoint_dir: str | os.PathLike[str], keep_checkpoints_num: int) -> None:
        if isinstance(keep_checkpoints_num, bool) or not isinstance(keep_checkpoints_num, int):
            raise TypeError("keep_checkpoints_num must be an int")
        if keep_checkpoints_num < 1:
            # Keeping none would delete each checkpoint as soon as it is written.
            raise ValueError("keep_checkpoints_num must be > 0")
        self.directory = Path(checkpoint_dir)
        self.keep = keep_checkpoints_num
        self.directory.mkdir(parents=True, exist_ok=True)
        # A crash between a save's rename and its pruning leaves one file too many: opening the
        # store finishes that pruning, so an open store never shows more than N.
        self._prune()

    def __repr__(self) -> str:
        return f"CheckpointStore({str(self.directory)!r}, keep_checkpoints_num={self.keep})"

    def path_for(self, iteration: int) -> Path:
        return self.directory / f"ckpt-{iteration}.json"

    def save(self, text: str) -> Path:
        """Writes one checkpoint text atomically and drops all but the newest N.

        The text must read as a checkpoint (ValueError otherwise): a store never holds a file it
        could not load. Returns the file's path; once this returns, the checkpoint is on disk.
        """
        iteration, _ = distributed.py_load_checkpoint(text)
        path = self.path_for(iteration)
        distributed.py_write_file_atomically(os.fspath(path), text)
        self._prune()
        return path

    def iterations(self) -> list[int]:
        """Iterations of the checkpoint files present, oldest first."""
        found = []
        for entry in os.scandir(self.directory):
            match = _NAME.fullmatch(entry.name)
            if match and entry.is_file():
                found.append(int(match.group(1)))
        return sorted(found)

    def latest(self) -> dict[str, Any] | None:
        """The newest checkpoint that reads, as ``py_load_checkpoint_full`` gives it; None if none does.

        A file that does not read (damaged by something other than this store, or cut short by
        a full disk on another system) is skipped, not fatal.
        """
        for iteration in reversed(self.iterations()):
            try:
                text = self.path_for(iteration).read_text(encoding="utf-8")
                return distributed.py_load_checkpoint_full(text)
            except (OSError, UnicodeDecodeError, ValueError):
                continue
        return None

    def _prune(self) -> None:
        for iteration in self.iterations()[: -self.keep]:
            try:
                self.path_for(iteration).unlink()
            except FileNotFoundError:
                pass
