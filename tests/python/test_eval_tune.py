"""results.csv, eval and tune through the tool on the real models: the figures against
scikit-learn's, thresholds tuned for a precision target and reproduced by eval and by a re-run,
SqueezeNet's 1000 classes with commas in their names, and a folder with odd files."""
import csv
import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from sklearn.metrics import accuracy_score, confusion_matrix, precision_recall_fscore_support

from conftest import CIFAR_IMAGES, MODEL, SHARED

CLI = os.environ.get("CLS_PRED_CLI")
SQUEEZENET = SHARED / "models" / "squeezenet_v1_0"
IMAGENET = SHARED / "images" / "imagenet_sample"

pytestmark = pytest.mark.skipif(not CLI or not MODEL.is_dir(), reason="needs the tool (CLS_PRED_CLI) and the shared models")


def tool(*args, expect=0):
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == expect, done.stdout + done.stderr
    return done


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def write_config(path, model_dir, weights, data_size, threshold=0.0):
    """A model configuration at `path` naming the model's files by paths relative to it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    rel = lambda p: os.path.relpath(p, path.parent)
    labels = (model_dir / "labels.txt").read_text().splitlines()
    path.write_text(json.dumps({
        "labels": rel(model_dir / "labels.txt"),
        "thresholds": {c: threshold for c in labels},
        "args": {"--def": rel(model_dir / "deploy.prototxt"), "--net": rel(model_dir / weights),
                 "--mean": rel(model_dir / "mean.npy"), "--data_size": data_size, "--force_cpu": 1}}))
    return labels


def verdicts(results_dir, labels_csv):
    """y_true and y_pred ("None" for no verdict) over the labelled, not failed rows, and the rows by name."""
    rows = read_rows(results_dir / "results.csv")
    header, body = rows[0], {r[0]: dict(zip(rows[0], r)) for r in rows[1:]}
    truth = {r[0]: r[1] for r in read_rows(labels_csv)[1:]}
    names = [n for n in body if n in truth and body[n]["status"] == "ok"]
    return [truth[n] for n in names], [body[n]["class"] or "None" for n in names], body, header


@pytest.fixture(scope="module")
def cifar(tmp_path_factory):
    """One run of CIFAR-10 quick over the 1000 labelled images with every threshold 0."""
    root = tmp_path_factory.mktemp("cifar")
    classes = write_config(root / "config" / "cifar.json", MODEL, "cifar10_quick_bgr.caffemodel", 32)
    tool("--model_config", root / "config" / "cifar.json", "--img_dir", CIFAR_IMAGES, "--pred_dir", root / "out")
    return root, root / "out" / CIFAR_IMAGES.name, classes


def test_cifar_eval_equals_sklearn(cifar):
    root, results, classes = cifar
    labels = CIFAR_IMAGES / "labels.csv"
    out = tool("eval", results, "--labels", labels).stdout
    assert "top-1 accuracy 73.5 % (735/1000)" in out
    e = json.loads((results / "eval.json").read_text())
    y_true, y_pred, body, header = verdicts(results, labels)
    assert len(y_true) == e["evaluated"] == e["rows"] == e["with_verdict"] == 1000 and e["failed"] == 0
    assert e["top1_accuracy"] == pytest.approx(accuracy_score(y_true, y_pred), abs=1e-15) == 0.735
    assert [c["class"] for c in e["classes"]] == classes  # the model's order
    p, r, f, s = precision_recall_fscore_support(y_true, y_pred, labels=classes, zero_division=0)
    for i, c in enumerate(e["classes"]):
        assert (c["precision"], c["recall"], c["f1"], c["support"]) == pytest.approx((p[i], r[i], f[i], s[i]), abs=1e-12)
    for avg in ("macro", "weighted"):
        p, r, f, _ = precision_recall_fscore_support(y_true, y_pred, labels=classes, average=avg, zero_division=0)
        got = e[avg + "_avg"]
        assert (got["precision"], got["recall"], got["f1"], got["support"]) == pytest.approx((p, r, f, 1000), abs=1e-12)
    matrix = confusion_matrix(y_true, y_pred, labels=classes + ["None"])[: len(classes)]
    assert e["confusion"]["matrix"] == matrix.tolist()
    assert e["confusion"]["predicted"] == classes + ["None"]
    rows = read_rows(results / "confusion.csv")
    assert rows[0] == ["true"] + classes + ["None"]
    assert [[int(x) for x in r[1:]] for r in rows[1:]] == matrix.tolist()
    # Top-5 from the results' own columns.
    k = e["k"]
    top = sum(t in [body[n][f"top{i}_class"] for i in range(1, k + 1)] for n, t in
              ((n, r[1]) for n, r in ((r[0], r) for r in read_rows(labels)[1:])))
    assert e["topk_accuracy"] == top / 1000
    assert header[-3:] == ["pieces", "votes", "time_pred"] and k == 5


def tune_table(text):
    """{class: (threshold text, precision, recall, support)} of tune's printed table."""
    table = {}
    for line in text.splitlines():
        m = re.match(r"^(\S+)\s+(\S+)\s+(\d\.\d{4})\s+(\d\.\d{4})\s+(\d+)", line)
        if m:
            table[m[1]] = m.group(2, 3, 4, 5)
    return table


def eval_table(text):
    """{class: (precision, recall, support)} of eval's printed table."""
    table = {}
    for line in text.splitlines():
        m = re.match(r"^(\S+)\s+(\d\.\d{4})\s+(\d\.\d{4})\s+\d\.\d{4}\s+(\d+)$", line)
        if m:
            table[m[1]] = m.group(2, 3, 4)
    return table


def test_cifar_tune_for_precision_is_reproduced_by_eval_and_by_a_rerun(cifar):
    root, results, classes = cifar
    labels = CIFAR_IMAGES / "labels.csv"
    tuned = root / "tuned" / "deeper" / "cifar_p90.json"
    out = tool("tune", results, "--labels", labels, "--model_config", root / "config" / "cifar.json",
               "--precision", "0.9", "--out", tuned).stdout
    table = tune_table(out)
    assert sorted(table) == sorted(classes), out
    config = json.loads(tuned.read_text())
    for c, (t, p, r, s) in table.items():
        assert config["thresholds"][c] == float(t)  # the printed text is the written number
    # Relative paths re-based to the new file's folder.
    assert config["args"]["--def"] == os.path.relpath(MODEL / "deploy.prototxt", tuned.parent)

    # eval with those thresholds on the same results: the printed figures again, precision >= 0.9
    # for every class that reaches it (all ten do on this data).
    applied = tool("eval", results, "--labels", labels, "--thresholds", tuned).stdout
    assert eval_table(applied) == {c: (p, r, s) for c, (t, p, r, s) in table.items()}
    e = json.loads((results / "eval.json").read_text())
    reached = [c for c in e["classes"] if "NOT REACHED" not in next(l for l in out.splitlines() if l.startswith(c["class"] + " "))]
    assert len(reached) == 10 and all(c["precision"] >= 0.9 for c in reached)

    # A re-run with the tuned file gives the same figures from its own verdicts.
    tool("--model_config", tuned, "--img_dir", CIFAR_IMAGES, "--pred_dir", root / "rerun")
    rerun = root / "rerun" / CIFAR_IMAGES.name
    again = tool("eval", rerun, "--labels", labels).stdout
    assert eval_table(again) == eval_table(applied)
    assert json.loads((rerun / "eval.json").read_text())["classes"] == e["classes"]

    # pr_curves.csv: by class in class order, thresholds ascending, the chosen point on it.
    rows = read_rows(results / "pr_curves.csv")
    assert rows[0] == ["class", "threshold", "precision", "recall"]
    seen = list(dict.fromkeys(r[0] for r in rows[1:]))
    assert seen == classes
    for c in classes:
        pts = [(float(t), float(p), float(r)) for n, t, p, r in rows[1:] if n == c]
        assert [t for t, _, _ in pts] == sorted(t for t, _, _ in pts)
        t, p, r, _ = table[c]
        assert any(x == float(t) and f"{y:.4f}" == p and f"{z:.4f}" == r for x, y, z in pts)
        assert min(x for x, y, _ in pts if y >= 0.9) == float(t)  # the lowest that reaches it


def test_tune_for_recall_and_usage_errors(cifar):
    root, results, classes = cifar
    labels = CIFAR_IMAGES / "labels.csv"
    out = tool("tune", results, "--labels", labels, "--model_config", root / "config" / "cifar.json",
               "--recall", "0.95", "--out", root / "recall.json").stdout
    table = tune_table(out)
    applied = eval_table(tool("eval", results, "--labels", labels, "--thresholds", root / "recall.json").stdout)
    for c, (t, p, r, s) in table.items():
        assert applied[c] == (p, r, s)
        assert float(r) >= 0.95 or "NOT REACHED" in next(l for l in out.splitlines() if l.startswith(c + " "))
    cfg = root / "config" / "cifar.json"
    for args, message in [
        (["tune", results, "--labels", labels, "--model_config", cfg, "--out", root / "x.json"], "one of --precision"),
        (["tune", results, "--labels", labels, "--model_config", cfg, "--precision", "1.5", "--out", root / "x.json"],
         "--precision: expected a number above 0"),
        (["tune", results, "--model_config", cfg, "--recall", "0.5", "--out", root / "x.json"], "--labels is required"),
        (["eval", results, "--bogus", "1"], "unrecognized argument '--bogus'"),
        (["eval"], "RESULT_DIR is required")]:
        assert message in tool(*args, expect=2).stderr
    assert not (root / "x.json").exists()
    missing = tool("eval", root, "--labels", labels, expect=1).stderr
    assert "no results.csv in" in missing and str(root) in missing


@pytest.fixture(scope="module")
def squeezenet(tmp_path_factory):
    """SqueezeNet v1.0 over the 1000 ImageNet sample images (*.JPEG) with every threshold 0."""
    if not SQUEEZENET.is_dir() or not IMAGENET.is_dir():
        pytest.skip("no shared SqueezeNet or ImageNet sample")
    root = tmp_path_factory.mktemp("squeezenet")
    classes = write_config(root / "squeezenet.json", SQUEEZENET, "squeezenet_v1_0.caffemodel", 227)
    tool("--model_config", root / "squeezenet.json", "--img_dir", IMAGENET, "--ext", "jpeg", "--pred_dir", root / "out")
    return root / "out" / IMAGENET.name, IMAGENET / "labels.csv", classes


def test_squeezenet_results_parse_and_eval(squeezenet):
    results, labels, classes = squeezenet
    rows = read_rows(results / "results.csv")
    assert len(rows) == 1001
    assert all(len(r) == 5 + 2 * 5 + 3 for r in rows), [r for r in rows if len(r) != 18][:2]
    assert any("," in r[3] for r in rows[1:])  # names with commas came through whole
    assert all(r[5] in classes and r[3] in classes for r in rows[1:])
    out = tool("eval", results, "--labels", labels).stdout
    e = json.loads((results / "eval.json").read_text())
    assert (e["top1_accuracy"], e["topk_accuracy"]) == (0.64, 0.855)
    assert "top-1 accuracy 64.0 % (640/1000)" in out and "top-5 accuracy 85.5 % (855/1000)" in out
    y_true, y_pred, _, _ = verdicts(results, labels)
    seen = [c["class"] for c in e["classes"]]
    assert seen == [c for c in classes if c in set(y_true) | set(y_pred)]  # the model's order
    p, r, f, s = precision_recall_fscore_support(y_true, y_pred, labels=seen, zero_division=0)
    assert np.allclose([c["f1"] for c in e["classes"]], f, rtol=0, atol=1e-12)
    assert e["macro_avg"]["f1"] == pytest.approx(np.mean(f), abs=1e-12)
    assert "see confusion.csv" in out
    assert len(read_rows(results / "confusion.csv")) == len(seen) + 1


def test_odd_files_have_their_rows(tmp_path):
    images = tmp_path / "odd"
    images.mkdir()
    shutil.copy(CIFAR_IMAGES / "cat_0000.jpg", images / "with space, and comma.jpg")
    shutil.copy(CIFAR_IMAGES / "ship_0001.jpg", images / 'quote".jpg')
    (images / "broken.jpg").write_bytes(b"not a JPEG at all")
    write_config(tmp_path / "cifar.json", MODEL, "cifar10_quick_bgr.caffemodel", 32)
    tool("--model_config", tmp_path / "cifar.json", "--img_dir", images, "--pred_dir", tmp_path / "out")
    rows = read_rows(tmp_path / "out" / "odd" / "results.csv")
    by_name = {r[0]: r for r in rows[1:]}
    assert [r[0] for r in rows[1:]] == sorted(by_name)  # the tool's sorted input order
    assert all(len(r) == 18 for r in rows)
    assert by_name["broken.jpg"][1:] == ["failed: unreadable image"] + [""] * 16
    for name in ("with space, and comma.jpg", 'quote".jpg'):
        r = by_name[name]
        assert r[1:3] == ["ok", "Found"] and r[3] == r[5] and r[4] == r[6] and r[15:17] == ["1", "1"]
        assert math.isclose(sum(float(r[6 + 2 * i]) for i in range(5)), 1, abs_tol=0.1)
    counts = tool("eval", tmp_path / "out" / "odd").stdout
    assert "3 results: 2 with a verdict, 0 None, 1 failed" in counts
    assert "broken.jpg: failed: unreadable image" in counts

    # --top_k: more than the model's ten classes lists all ten; below 1 is a usage error.
    run = ["--model_config", tmp_path / "cifar.json", "--img_dir", images, "--pred_dir", tmp_path / "k"]
    tool(*run, "--top_k", "20")
    rows = read_rows(tmp_path / "k" / "odd" / "results.csv")
    assert rows[0][-5:] == ["top10_class", "top10_prob", "pieces", "votes", "time_pred"]
    assert all(len(r) == 5 + 2 * 10 + 3 for r in rows)
    assert "argument --top_k: expected a whole number of at least 1, got '0'" in tool(*run, "--top_k=0", expect=2).stderr
