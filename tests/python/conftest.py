"""Shared set-up of the Python tests: the module's environment, a recording configuration,
fresh interpreters for process-wide state, and the real CIFAR-10 model with a few images."""
import json
import logging
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The module refuses to load without CAFFE_BVLC; the in-process tests do not care where it points.
os.environ.setdefault("CAFFE_BVLC", "/nonexistent/caffe-root")

PYTHON = sys.executable  # the interpreter the module was built for (CTest runs the tests with it)
SHARED = Path(os.environ.get("CLS_PRED_SHARED_DIR") or Path(__file__).resolve().parents[3] / "shared")
MODEL = SHARED / "models" / "cifar10_quick_bgr"
CIFAR_IMAGES = SHARED / "images" / "cifar10"
# Every test peer (Chromium, Xvfb, ...) must be there: a test that would skip without one fails
# (set by scripts/fresh-machine-check).
PEERS_REQUIRED = os.environ.get("CLS_PRED_REQUIRE_PEERS") == "1"


def skip_without_peer(reason):
    """Skips the running test for a missing test peer, or fails it where peers are required."""
    if PEERS_REQUIRED:
        pytest.fail(f"a test peer is missing and CLS_PRED_REQUIRE_PEERS=1: {reason}")
    pytest.skip(reason)


class Config:
    """A model configuration that records its calls; `fail` names a call that raises."""

    def __init__(self, classes=("cat", "dog", "bird"), thresholds=None, index=7, fail=None):
        self.classes = list(classes)
        self.thresholds = {"cat": 0.5, "dog": 0.8} if thresholds is None else thresholds
        self.index = index
        self.fail = fail
        self.calls = []

    def _call(self, name, result):
        self.calls.append(name)
        if name == self.fail:
            raise LookupError(f"{name} failed")
        return result

    def get_train_classes(self):
        return self._call("get_train_classes", self.classes)

    def get_model_index(self):
        return self._call("get_model_index", self.index)

    def get_model_confidence(self):
        return self._call("get_model_confidence", self.thresholds)


def run_fresh(code, env=None, unset=()):
    """Runs `code` in a new interpreter (the module not loaded yet) and returns the JSON object
    that the code prints as its last line of output."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    for name in unset:
        child_env.pop(name, None)
    done = subprocess.run([PYTHON, "-c", textwrap.dedent(code)], env=child_env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture
def records():
    """Log records that reach the root logger, captured at every level."""

    class Collect(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.records = []

        def emit(self, record):
            self.records.append(record)

    root = logging.getLogger()
    handler, old_level = Collect(), root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    yield handler.records
    root.removeHandler(handler)
    root.setLevel(old_level)


def messages(records, level):
    return [r.getMessage() for r in records if r.levelno == level]


@pytest.fixture(scope="session")
def cifar_labels():
    return (MODEL / "labels.txt").read_text().split()


@pytest.fixture
def cifar_config(cifar_labels):
    return Config(cifar_labels, {name: 0.0 for name in cifar_labels})


def run_options(img_dir, pred_dir):
    """Options of a run of the shared CIFAR-10 quick model over `img_dir` into `pred_dir`."""
    return ["--def", str(MODEL / "deploy.prototxt"), "--net", str(MODEL / "cifar10_quick_bgr.caffemodel"),
            "--mean", str(MODEL / "mean.npy"), "--data_size", "32", "--force_cpu", "1",
            "--img_dir", str(img_dir), "--pred_dir", str(pred_dir)]


@pytest.fixture
def cifar_args(tmp_path):
    """Options of a real run over four CIFAR-10 images copied to a temporary folder."""
    if not MODEL.is_dir():
        pytest.skip(f"no shared model at {MODEL}")
    img_dir = tmp_path / "images"
    img_dir.mkdir()
    for name in ("truck_0001.jpg", "airplane_0000.jpg", "cat_0002.jpg", "ship_0003.jpg"):
        shutil.copy(CIFAR_IMAGES / name, img_dir / name)
    return run_options(img_dir, tmp_path / "pred")
