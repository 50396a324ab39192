"""eval and tune on a fixed results folder of 598 rows (failed rows, None verdicts, names with
commas, quotes and spaces, results without a label and labels without a result): every output,
printed and written, byte for byte as the reference files in tests/fixtures/eval_golden/expected,
which the tool wrote when it still read its inputs whole."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

CLI = os.environ.get("CLS_PRED_CLI")
GOLDEN = Path(__file__).resolve().parents[1] / "fixtures" / "eval_golden"

pytestmark = pytest.mark.skipif(not CLI, reason="needs the tool (CLS_PRED_CLI)")


def test_eval_and_tune_outputs_equal_the_reference(tmp_path):
    # The reference was made from the folder "g600" with the results in "X", by relative paths.
    data, out = tmp_path / "g600", tmp_path / "X"
    data.mkdir()
    out.mkdir()
    for name in ("results.csv", "labels.csv", "detail.csv", "model.json"):
        shutil.copy(GOLDEN / name, data / name)
    for name in ("results.csv", "detail.csv"):
        shutil.copy(GOLDEN / name, out / name)
    expected = GOLDEN / "expected"

    def tool(*args):
        done = subprocess.run([CLI, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def same(text, reference):
        assert text == (expected / reference).read_text(), reference

    labels, config = "g600/labels.csv", "g600/model.json"
    same(tool("eval", "X", "--labels", labels), "eval.txt")
    same((out / "eval.json").read_text(), "eval.json.labels")
    same((out / "confusion.csv").read_text(), "confusion.csv.labels")
    same(tool("eval", "X", "--labels", labels, "--thresholds", config), "eval_th.txt")
    same((out / "eval.json").read_text(), "eval.json.thresholds")
    same((out / "confusion.csv").read_text(), "confusion.csv.thresholds")
    same(tool("eval", "X"), "eval_nl.txt")
    same(tool("tune", "X", "--labels", labels, "--model_config", config, "--precision", "0.8", "--out", "X/tuned.json"),
         "tune.txt")
    same((out / "tuned.json").read_text(), "tuned.json")
    same(tool("tune", "X", "--labels", labels, "--model_config", config, "--recall", "0.5", "--out", "X/tuned_r.json"),
         "tune_r.txt")
    same((out / "tuned_r.json").read_text(), "tuned_r.json")
    same((out / "pr_curves.csv").read_text(), "pr_curves.csv")
