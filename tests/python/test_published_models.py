"""Published Caffe classifiers, unedited, run through the command-line tool with the model
configurations of examples/: accuracies and per-image classes against the references measured
for them (models/*/SOURCE.md), read from the tool's detail table."""
import csv
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED

ROOT = Path(__file__).resolve().parents[2]
CLI = os.environ.get("CLS_PRED_CLI")
NPY_TO_BINARYPROTO = os.environ.get("CLS_PRED_NPY_TO_BINARYPROTO")
PATH_OPTIONS = ("--def", "--net", "--mean")

pytestmark = pytest.mark.skipif(not (SHARED / "models").is_dir(), reason=f"no shared models in {SHARED}")
needs_cli = pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set")


@pytest.fixture(scope="module")
def examples(tmp_path_factory):
    """examples/ where its relative paths ("../../shared/...") reach the shared folder: in place
    when the checkout sits beside it, else a copy placed beside a link to it."""
    if (ROOT.parent / "shared" / "models").is_dir():
        return ROOT / "examples"
    base = tmp_path_factory.mktemp("beside_shared")
    shutil.copytree(ROOT / "examples", base / "checkout" / "examples")
    (base / "shared").symlink_to(SHARED.resolve(), target_is_directory=True)
    return base / "checkout" / "examples"


def derived(examples, name, tmp_path, args=None, input=None, drop_input=()):
    """The example `name` with some "args" and "input" changed, written to `tmp_path` with its
    paths made absolute."""
    config = json.loads((examples / f"{name}.json").read_text())
    config["labels"] = str((examples / config["labels"]).resolve())
    for flag in PATH_OPTIONS:
        if flag in config["args"]:
            config["args"][flag] = str((examples / config["args"][flag]).resolve())
    config["args"].update(args or {})
    config["input"].update(input or {})
    for field in drop_input:
        del config["input"][field]
    path = tmp_path / f"{name}_derived.json"
    path.write_text(json.dumps(config))
    return path


def run(config, images, pred_dir, *extra):
    """Runs the tool (on all cores, its default) and returns (labels of the model, detail rows
    as (file name, one value per class))."""
    done = subprocess.run([CLI, "--model_config", str(config), "--img_dir", str(SHARED / "images" / images),
                           "--pred_dir", str(pred_dir), "--log_level", "error", *extra],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = (Path(pred_dir) / images / "detail.csv").read_text().splitlines()
    rows = []
    for line in lines[1:]:
        name, _result, *values = line.split(" ")
        rows.append((name, [float(v) for v in values]))
    return rows


def labels_of(model):
    return (SHARED / "models" / model / "labels.txt").read_text().splitlines()


def truth(images):
    with open(SHARED / "images" / images / "labels.csv", newline="") as f:
        return {r["file"]: r["label"] for r in csv.DictReader(f)}


def top_k(rows, classes, images, k):
    """How many images have their true class among the k highest values (ties broken in class
    order, as the tool's own vote breaks them)."""
    labels, hits = truth(images), 0
    for name, values in rows:
        assert len(values) == len(classes)
        ranked = sorted(range(len(values)), key=lambda i: (-values[i], i))
        hits += classes.index(labels[name]) in ranked[:k]
    return hits


CASES = [
    # example, images, top-1 of 1000, top-5 of 1000 (None: not checked), per-image reference
    ("lenet_mnist", "mnist", 988, None, "lenet_mnist/expected_mnist.csv"),
    ("cifar10_quick", "cifar10", 731, None, "cifar10_quick/expected_cifar10.csv"),
    ("cifar10_full", "cifar10", 796, None, "cifar10_full/expected_cifar10.csv"),
    ("squeezenet_v1_0", "imagenet_sample", 640, 855, None),
]


@needs_cli
@pytest.mark.parametrize("example,images,top1,top5,reference", CASES, ids=[c[0] for c in CASES])
def test_examples_reach_the_published_figures(examples, tmp_path, example, images, top1, top5, reference):
    classes = labels_of(example)  # each example is named after its model folder
    rows = run(examples / f"{example}.json", images, tmp_path)
    assert len(rows) == 1000
    assert top_k(rows, classes, images, 1) == top1
    if top5 is not None:
        assert top_k(rows, classes, images, 5) == top5
    if reference:
        with open(SHARED / "models" / reference, newline="") as f:
            expected = {r["file"]: r["pred_label"] for r in csv.DictReader(f)}
        # The reference's class holds the image's highest value (four decimals in the table).
        differing = [name for name, values in rows if values[classes.index(expected[name])] != max(values)]
        assert differing == []


SQUEEZENET_FORMS = {
    # The edited deploy file that ends in its own softmax "prob".
    "deploy with prob": dict(args={"--def": "../../shared/models/squeezenet_v1_0/deploy.prototxt"},
                             input={"output_blob": "prob", "output_softmax": False}),
    # Caffe's ILSVRC 2012 mean image (3 x 256 x 256), averaged per channel; endings from --ext.
    "ilsvrc mean file": dict(args={"--mean": "../../shared/models/squeezenet_v1_0/mean_ilsvrc2012.npy"},
                             input={"mean_mode": "channel"}, drop_input=("mean_values", "image_ext"),
                             extra=("--ext", "JPEG")),
}


@needs_cli
@pytest.mark.parametrize("form", SQUEEZENET_FORMS)
def test_squeezenet_in_its_other_published_forms(examples, tmp_path, form):
    f = SQUEEZENET_FORMS[form]
    args = {k: str((examples / v).resolve()) for k, v in f["args"].items()}
    config = derived(examples, "squeezenet_v1_0", tmp_path, args, f["input"], f.get("drop_input", ()))
    rows = run(config, "imagenet_sample", tmp_path / "out", *f.get("extra", ()))
    classes = labels_of("squeezenet_v1_0")
    assert len(rows) == 1000
    assert (top_k(rows, classes, "imagenet_sample", 1), top_k(rows, classes, "imagenet_sample", 5)) == (640, 855)


@needs_cli
def test_a_binaryproto_mean_gives_the_results_of_its_npy(examples, tmp_path):
    if not NPY_TO_BINARYPROTO:
        pytest.skip("CLS_PRED_NPY_TO_BINARYPROTO (the writer's converter) is not set")
    binaryproto = tmp_path / "mean.binaryproto"
    subprocess.run([NPY_TO_BINARYPROTO, str(SHARED / "models" / "cifar10_quick" / "mean.npy"), str(binaryproto)],
                   check=True, timeout=60)
    from_npy = run(examples / "cifar10_quick.json", "cifar10", tmp_path / "npy")
    from_binaryproto = run(examples / "cifar10_quick.json", "cifar10", tmp_path / "binaryproto",
                           "--mean", str(binaryproto))
    assert from_binaryproto == from_npy
    assert top_k(from_binaryproto, labels_of("cifar10_quick"), "cifar10", 1) == 731


def test_python_hosts_give_the_settings_with_set_arg(tmp_path):
    import cv2
    import cls_pred
    from conftest import Config

    # LeNet as published: one grey channel (from its definition) scaled by 1/256, a parallel run.
    lenet = SHARED / "models" / "lenet_mnist"
    classes = labels_of("lenet_mnist")
    p = cls_pred.cls_pred(Config(classes, {c: 0.0 for c in classes}),
                          ["--def", str(lenet / "deploy.prototxt"), "--net", str(lenet / "lenet_iter_10000.caffemodel"),
                           "--data_size", "28", "--force_cpu", "1", "--img_dir", str(SHARED / "images" / "mnist"),
                           "--pred_dir", str(tmp_path)])
    p.set_arg("input_scale", 0.00390625)
    p.set_arg("jobs", 4)
    p.pred_file()
    lines = (tmp_path / "mnist" / "detail.csv").read_text().splitlines()[1:]
    rows = [(line.split(" ")[0], [float(v) for v in line.split(" ")[2:]]) for line in lines]
    assert top_k(rows, classes, "mnist", 1) == 988

    # CIFAR-10 quick: R, G, B minus the per-pixel mean; one image's confidences as the reference's.
    quick = SHARED / "models" / "cifar10_quick"
    classes = labels_of("cifar10_quick")
    p = cls_pred.cls_pred(Config(classes, {c: 0.0 for c in classes}),
                          ["--def", str(quick / "deploy.prototxt"), "--net", str(quick / "cifar10_quick_iter_5000.caffemodel"),
                           "--mean", str(quick / "mean.npy"), "--data_size", "32", "--force_cpu", "1"])
    p.set_arg("channel_order", "RGB")
    p.set_arg("mean_mode", "pixel")
    p.set_arg("output_softmax", False)  # a Python bool is taken as 0 or 1
    with open(quick / "expected_cifar10.csv", newline="") as f:
        expected = next(r for r in csv.DictReader(f) if r["file"] == "cat_0002.jpg")
    _dets, _times, marks = p.pred_img(cv2.imread(str(SHARED / "images" / "cifar10" / "cat_0002.jpg")))
    for c in classes:
        assert marks[c] == pytest.approx(float(expected["p_" + c]), abs=2e-6)
