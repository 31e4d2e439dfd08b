"""The model registry from Python: storage, versions, stages, index files, several processes, crashes."""
import hashlib
import inspect
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from vesk_quant._native import registry as reg

ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


def sha256_of(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@pytest.fixture
def artifact(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"abc")
    return str(path)


@pytest.fixture
def registry(tmp_path):
    return reg.ModelRegistry(reg.LocalStorage(str(tmp_path / "store")), None)


def test_module_contents_in_order():
    names = [n for n in vars(reg) if not n.startswith("__") or n == "__version__"]
    assert names == ["LocalStorage", "ModelRegistry", "__version__"]
    assert reg.__version__ == "0.1.1"


def test_signatures_and_docstrings():
    assert reg.LocalStorage.__text_signature__ == "(base_dir)"
    assert reg.LocalStorage.__doc__ == "LocalStorage Python 接口"
    assert reg.ModelRegistry.__text_signature__ == "(storage, persist_dir)"
    assert reg.ModelRegistry.__doc__.startswith("ModelRegistry Python 接口")
    assert "\n" not in reg.ModelRegistry.__doc__
    expected = {
        "register": "($self, name, artifact_path, description)",
        "promote_to_production": "($self, name, version)",
        "get_production": "($self, name)",
        "list_models": "($self)",
        "verify": "($self, name, version)",
    }
    for method, signature in expected.items():
        assert getattr(reg.ModelRegistry, method).__text_signature__ == signature
    assert reg.LocalStorage.base_dir.__text_signature__ == "($self)"
    assert str(inspect.signature(reg.ModelRegistry.register)) == "(self, /, name, artifact_path, description)"


def test_local_storage_creates_its_directory(tmp_path):
    where = tmp_path / "x" / "y"
    storage = reg.LocalStorage(str(where))
    assert where.is_dir()
    assert repr(storage) == f'LocalStorage(base_dir="{where}")'
    assert storage.base_dir() == str(where)
    assert repr(reg.LocalStorage(str(tmp_path / 'q"b'))).endswith('q\\"b")')
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError, match=r'^Io\("Not a directory \(os error 20\)"\)$'):
        reg.LocalStorage(str(tmp_path / "file" / "sub"))


def test_register_returns_the_version_dict(tmp_path, artifact):
    storage = reg.LocalStorage(str(tmp_path / "store"))
    registry = reg.ModelRegistry(storage, None)
    assert repr(registry) == "ModelRegistry(models=0)"
    first = registry.register("fraud", artifact, "first")
    assert list(first) == ["name", "version", "stage", "description", "artifact_size_bytes", "artifact_hash",
                           "storage_uri"]
    assert first == {"name": "fraud", "version": "1.0.0", "stage": "staging", "description": "first",
                     "artifact_size_bytes": 3, "artifact_hash": ABC_SHA256, "storage_uri": "fraud/1.0.0/model.bin"}
    # The index sits beside the artifacts when no other directory is given.
    assert (tmp_path / "store" / "fraud" / "registry.json").is_file()
    assert (tmp_path / "store" / "fraud" / "1.0.0" / "model.bin").read_bytes() == b"abc"
    assert registry.register("fraud", artifact, "")["version"] == "1.0.1"
    registry.register("churn", artifact, "")
    assert repr(registry) == "ModelRegistry(models=2)"
    assert registry.list_models() == ["churn", "fraud"]


def test_index_file_is_pretty_json_of_every_version(tmp_path, artifact):
    registry = reg.ModelRegistry(reg.LocalStorage(str(tmp_path / "store")), str(tmp_path / "index"))
    registry.register("fraud", artifact, "a")
    registry.register("fraud", artifact, "b")
    registry.promote_to_production("fraud", "1.0.1")
    text = (tmp_path / "index" / "fraud" / "registry.json").read_text()
    assert text.startswith('[\n  {\n    "name": "fraud",\n') and not text.endswith("\n")
    records = json.loads(text)
    assert [(r["version"], r["stage"]) for r in records] == [({"major": 1, "minor": 0, "patch": 0}, "staging"),
                                                             ({"major": 1, "minor": 0, "patch": 1}, "production")]
    assert list(records[0]) == ["name", "version", "stage", "metadata", "signature", "storage_uri",
                                "artifact_size_bytes", "artifact_hash"]
    assert records[0]["signature"] is None and records[1]["metadata"]["description"] == "b"
    assert set(records[0]["metadata"]["created_at"]) == {"secs_since_epoch", "nanos_since_epoch"}
    assert not (tmp_path / "store" / "fraud" / "registry.json").exists()


def test_stage_changes_and_errors(registry, artifact):
    for _ in range(2):
        registry.register("fraud", artifact, "")
    with pytest.raises(RuntimeError, match=r'^NoProductionVersion\("fraud"\)$'):
        registry.get_production("fraud")
    registry.promote_to_production("fraud", "1.0.0")
    promoted = registry.promote_to_production("fraud", "1.0.1")
    assert promoted["stage"] == "production" and registry.get_production("fraud") == promoted
    with pytest.raises(RuntimeError, match=r"^InvalidTransition \{ from: Production, to: Production \}$"):
        registry.promote_to_production("fraud", "1.0.1")
    assert registry.promote_to_production("fraud", "1.0.0")["version"] == "1.0.0"  # archived, back again
    assert registry.get_production("fraud")["version"] == "1.0.0"

    cases = [
        (lambda: registry.promote_to_production("fraud", "1.0"), ValueError, 'InvalidVersion("1.0")'),
        (lambda: registry.promote_to_production("fraud", "9.9.9"), RuntimeError, 'VersionNotFound("fraud", "9.9.9")'),
        (lambda: registry.get_production("nope"), RuntimeError, 'ModelNotFound("nope")'),
        (lambda: registry.verify("fraud", "x"), ValueError, 'InvalidVersion("x")'),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == message


def test_storage_failures(registry, tmp_path):
    with pytest.raises(RuntimeError, match=r'^StorageError\("No such file or directory \(os error 2\)"\)$'):
        registry.register("fraud", str(tmp_path / "missing"), "")
    (tmp_path / "a").write_bytes(b"x")
    assert registry.register("fraud", str(tmp_path / "a"), "")["version"] == "1.0.1"


def test_argument_types():
    with pytest.raises(TypeError, match="storage"):
        reg.ModelRegistry("/tmp/x", None)
    with pytest.raises(TypeError, match="persist_dir"):
        reg.ModelRegistry(reg.LocalStorage)  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="base_dir"):
        reg.LocalStorage(3)  # type: ignore[arg-type]


def test_source_must_be_a_regular_file(tmp_path):
    # In a child with a deadline: a FIFO that is opened for reading would wait for a writer, and
    # /dev/zero would be copied until the disk is full.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = textwrap.dedent("""
        import sys
        from vesk_quant._native import registry as reg
        r = reg.ModelRegistry(reg.LocalStorage(sys.argv[1]), None)
        for source in sys.argv[2:]:
            try:
                r.register("m", source, "")
            except RuntimeError as e:
                print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "store"), "/dev/zero", str(fifo)],
                         capture_output=True, text=True, timeout=30, check=True).stdout.splitlines()
    assert out == ['StorageError("/dev/zero is not a regular file")', f'StorageError("{fifo} is not a regular file")']


def test_a_new_registry_continues_from_the_index_files(tmp_path, artifact):
    storage = reg.LocalStorage(str(tmp_path / "store"))
    first = reg.ModelRegistry(storage, None)
    for name in ["zeta", "fraud", "alpha", "fraud"]:
        first.register(name, artifact, "")
    first.promote_to_production("fraud", "1.0.1")
    (tmp_path / "new").write_bytes(b"new bytes")

    again = reg.ModelRegistry(reg.LocalStorage(str(tmp_path / "store")), None)
    assert again.list_models() == ["alpha", "fraud", "zeta"]
    assert repr(again) == "ModelRegistry(models=3)"
    assert again.get_production("fraud")["version"] == "1.0.1"
    assert again.register("fraud", str(tmp_path / "new"), "")["version"] == "1.0.2"
    assert (tmp_path / "store" / "fraud" / "1.0.0" / "model.bin").read_bytes() == b"abc"
    assert len(json.loads((tmp_path / "store" / "fraud" / "registry.json").read_text())) == 3


def test_an_index_that_does_not_read_is_refused_and_left_alone(tmp_path):
    index = tmp_path / "store" / "fraud" / "registry.json"
    index.parent.mkdir(parents=True)
    index.write_text("[{]")
    with pytest.raises(RuntimeError) as caught:
        reg.ModelRegistry(reg.LocalStorage(str(tmp_path / "store")), None)
    assert str(caught.value) == f'IndexCorrupted("{index}: key must be a string at line 1 column 3")'
    assert index.read_text() == "[{]"


@pytest.mark.parametrize("name", ["", ".", "..", "./a", "a/", "a//b", "../x", "/abs", "a/b", "a\\b", "a\0b"])
def test_model_names_are_refused_before_the_disk(tmp_path, artifact, name):
    registry = reg.ModelRegistry(reg.LocalStorage(str(tmp_path / "store")), None)
    calls = [lambda: registry.register(name, artifact, ""), lambda: registry.promote_to_production(name, "1.0.0"),
             lambda: registry.get_production(name), lambda: registry.verify(name, "1.0.0")]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "InvalidName(" + json.dumps(name).replace("\\u0000", "\\0") + ")"
    assert list((tmp_path / "store").iterdir()) == []


def test_paths_holding_nul_are_refused(tmp_path, artifact):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        reg.LocalStorage(str(tmp_path / "a\0b"))
    storage = reg.LocalStorage(str(tmp_path / "store"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        reg.ModelRegistry(storage, str(tmp_path / "i\0j"))
    registry = reg.ModelRegistry(storage, None)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        registry.register("fraud", artifact + "\0.txt", "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.pkl", "store"]
    assert list((tmp_path / "store").iterdir()) == []


def test_relative_directories_are_fixed_at_construction(tmp_path, monkeypatch, artifact):
    monkeypatch.chdir(tmp_path)
    storage = reg.LocalStorage("store")
    registry = reg.ModelRegistry(storage, "index")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    registry.register("fraud", artifact, "")
    assert storage.base_dir() == "store" and repr(storage) == 'LocalStorage(base_dir="store")'
    assert (tmp_path / "store" / "fraud" / "1.0.0" / "model.bin").is_file()
    assert (tmp_path / "index" / "fraud" / "registry.json").is_file()
    assert list((tmp_path / "elsewhere").iterdir()) == []


def test_verify_notices_one_flipped_byte(registry, tmp_path):
    source = tmp_path / "weights.bin"
    source.write_bytes(bytes(range(256)) * 64)
    registry.register("fraud", str(source), "")
    assert registry.verify("fraud", "1.0.0") is True
    stored = tmp_path / "store" / "fraud" / "1.0.0" / "model.bin"
    data = bytearray(stored.read_bytes())
    data[9000] ^= 0x10
    stored.write_bytes(bytes(data))
    assert registry.verify("fraud", "1.0.0") is False
    stored.unlink()
    with pytest.raises(RuntimeError, match=r'^ArtifactNotFound\("fraud/1.0.0/model.bin"\)$'):
        registry.verify("fraud", "1.0.0")
    with pytest.raises(RuntimeError, match=r'^VersionNotFound\("fraud", "1.0.9"\)$'):
        registry.verify("fraud", "1.0.9")


def test_another_registry_over_the_same_storage_overwrites_nothing(tmp_path, artifact):
    storage = reg.LocalStorage(str(tmp_path / "store"))
    reg.ModelRegistry(storage, None).register("fraud", artifact, "")
    (tmp_path / "other").write_bytes(b"other")
    other = reg.ModelRegistry(storage, str(tmp_path / "elsewhere"))
    assert other.register("fraud", str(tmp_path / "other"), "")["version"] == "1.0.1"
    assert (tmp_path / "store" / "fraud" / "1.0.0" / "model.bin").read_bytes() == b"abc"


REGISTRAR = textwrap.dedent("""
    import os, sys, time
    from vesk_quant._native import registry as reg
    base, go, tag = sys.argv[1], sys.argv[2], sys.argv[3]
    r = reg.ModelRegistry(reg.LocalStorage(base), None)
    while not os.path.exists(go):
        time.sleep(0.001)
    for i in range(50):
        path = os.path.join(os.path.dirname(go), f"{tag}-{i}")
        with open(path, "wb") as f:
            f.write(f"{tag} {i} ".encode() * 2000)
        v = r.register("shared", path, f"{tag} {i}")
        print(v["version"], v["artifact_hash"], flush=True)
""")


def test_two_processes_register_into_the_same_directories(tmp_path):
    base = tmp_path / "store"
    go = tmp_path / "work" / "go"
    go.parent.mkdir()
    children = [subprocess.Popen([sys.executable, "-c", REGISTRAR, str(base), str(go), tag],
                                 stdout=subprocess.PIPE, text=True) for tag in ("a", "b")]
    time.sleep(0.3)
    go.write_text("")
    outputs = [child.communicate(timeout=120)[0] for child in children]
    assert [child.returncode for child in children] == [0, 0]
    acknowledged = dict(line.split() for out in outputs for line in out.splitlines())
    assert len(acknowledged) == 100
    records = json.loads((base / "shared" / "registry.json").read_text())
    assert len(records) == 100
    assert {"{major}.{minor}.{patch}".format(**r["version"]): r["artifact_hash"] for r in records} == acknowledged
    for version, digest in acknowledged.items():
        assert sha256_of(base / "shared" / version / "model.bin") == digest
    assert reg.ModelRegistry(reg.LocalStorage(str(base)), None).register(
        "shared", str(go), "")["version"] == f"1.0.{max(int(v.split('.')[2]) for v in acknowledged) + 1}"


WORKER = textwrap.dedent("""
    import os, random, sys
    from vesk_quant._native import registry as reg
    base, work, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(seed)
    r = reg.ModelRegistry(reg.LocalStorage(base), None)
    for i in range(10**9):
        name = rng.choice(["alpha", "beta"])
        path = os.path.join(work, f"{seed}-{i}")
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.choice([0, 100, 5000, 200000])))
        v = r.register(name, path, f"{seed} {i}")
        print("R", name, v["version"], v["artifact_hash"], flush=True)
        if rng.random() < 0.4:
            print("P", name, r.promote_to_production(name, v["version"])["version"], flush=True)
        os.unlink(path)
""")


def check_store(base, acknowledged, promoted):
    """Every index parses, every artifact it lists has its recorded hash, nothing acknowledged is lost."""
    seen = {}
    for index in base.glob("*/registry.json"):
        records = json.loads(index.read_text())
        versions = ["{major}.{minor}.{patch}".format(**r["version"]) for r in records]
        assert len(set(versions)) == len(versions)
        assert sum(r["stage"] == "production" for r in records) <= 1
        for record, version in zip(records, versions):
            stored = base / record["storage_uri"]
            assert record["storage_uri"] == f"{index.parent.name}/{version}/model.bin"
            assert sha256_of(stored) == record["artifact_hash"]
            assert stored.stat().st_size == record["artifact_size_bytes"]
            seen[(record["name"], version)] = record
    for key, digest in acknowledged.items():
        assert seen[key]["artifact_hash"] == digest, key
    for key in promoted:
        assert seen[key]["stage"] in ("production", "archived"), key


def test_registrations_survive_a_child_killed_many_times(tmp_path):
    base, work = tmp_path / "store", tmp_path / "work"
    work.mkdir()
    rng = random.Random(8)
    acknowledged, promoted = {}, set()
    # Fifty kills take a few seconds: each round is a fresh interpreter and a handful of writes.
    for round_ in range(50):
        child = subprocess.Popen([sys.executable, "-c", WORKER, str(base), str(work), str(round_)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout is not None
        first = True
        # A few acknowledged writes, then a kill at a random moment of what follows.
        for _ in range(rng.randrange(4)):
            line = child.stdout.readline()
            assert line, "worker died"
            kind, name, version, *rest = line.split()
            if kind == "R" and first:
                # The restarted registry continues the numbering.
                earlier = [int(v.split(".")[2]) for (n, v) in acknowledged if n == name]
                assert int(version.split(".")[2]) > max(earlier, default=-1)
                first = False
            if kind == "R":
                assert (name, version) not in acknowledged  # a number is never handed out twice
                acknowledged[(name, version)] = rest[0]
            else:
                promoted.add((name, version))
        time.sleep(rng.uniform(0, 0.01))
        os.kill(child.pid, signal.SIGKILL)
        for line in child.stdout:  # acknowledged before the kill landed
            if not line.endswith("\n"):
                break  # a report torn by the kill: its write was never acknowledged
            kind, name, version, *rest = line.split()
            if kind == "R":
                assert (name, version) not in acknowledged
                acknowledged[(name, version)] = rest[0]
            else:
                promoted.add((name, version))
        child.wait()
        child.stdout.close()
        check_store(base, acknowledged, promoted)
    assert len(acknowledged) >= 50
    # Whatever the kills left, a registry still opens over it and goes on.
    registry = reg.ModelRegistry(reg.LocalStorage(str(base)), None)
    (work / "last").write_bytes(b"last")
    assert registry.register("alpha", str(work / "last"), "")["stage"] == "staging"
