"""Engine onnx (our Caffe reader, the model converted to ONNX, OpenCV's ONNX importer) and engine
native (our reader, our forward pass on oneDNN) against engine caffe (OpenCV's Caffe importer),
through the tool, on every real model of the shared folder and the 1000 labelled images of its
kind: per image the same verdict and every probability within 1e-5 (onnx, and native, the default
engine); the published figures of the examples on both. Engine native also runs each model
converted by `cls_pred convert`, from the .onnx file alone, to the same verdicts, probabilities and
figures: its ONNX importer must read the converter's compositions back as Caffe's layers."""
import csv
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED

CLI = os.environ.get("CLS_PRED_CLI")
MODELS = SHARED / "models"
pytestmark = [pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set"),
              pytest.mark.skipif(not MODELS.is_dir(), reason=f"no shared models in {MODELS}")]

LENET = {"input": {"input_scale": 0.00390625}, "images": "mnist", "size": 28}
CIFAR = {"input": {"channel_order": "RGB", "mean_mode": "pixel"}, "images": "cifar10", "size": 32, "mean": "mean.npy"}
BGR = {"input": {}, "images": "cifar10", "size": 32, "mean": "mean.npy"}
SQUEEZE = {"images": "imagenet_sample", "size": 227, "mean": None}
# model folder, definition, weights, how it is run, top-1 of 1000 on engine onnx (None: not checked)
CASES = [
    ("lenet_mnist", "deploy.prototxt", "lenet_iter_10000.caffemodel", LENET, 988),
    ("lenet_mnist", "deploy_v2.prototxt", "lenet_iter_10000.caffemodel", LENET, 988),
    ("lenet_mnist_rgb", "deploy.prototxt", "lenet_mnist_rgb.caffemodel", {"input": {}, "images": "mnist", "size": 28},
     None),
    ("cifar10_quick", "deploy.prototxt", "cifar10_quick_iter_5000.caffemodel", CIFAR, 731),
    ("cifar10_quick", "deploy_v2.prototxt", "cifar10_quick_iter_5000.caffemodel", CIFAR, 731),
    ("cifar10_quick_bgr", "deploy.prototxt", "cifar10_quick_bgr.caffemodel", BGR, 735),
    ("cifar10_full", "deploy.prototxt", "cifar10_full_iter_70000.caffemodel", CIFAR, 796),
    ("cifar10_full", "deploy_v2.prototxt", "cifar10_full_iter_70000.caffemodel", CIFAR, 796),
    ("cifar10_full_bgr", "deploy.prototxt", "cifar10_full_bgr.caffemodel", BGR, None),
    ("squeezenet_v1_0", "provenance/deploy_original.prototxt", "squeezenet_v1_0.caffemodel",
     dict(SQUEEZE, input={"mean_values": "104,117,123", "output_blob": "pool_final", "output_softmax": True,
                          "image_ext": "jpeg,jpg"}), 640),
    ("squeezenet_v1_0", "deploy.prototxt", "squeezenet_v1_0.caffemodel",
     dict(SQUEEZE, input={"mean_values": "104,117,123", "image_ext": "jpeg,jpg"}), 640),
]


# The largest difference from engine caffe each engine is held to.
ENGINES = {"onnx": 1e-5, "native": 1e-5, "native_from_onnx": 1e-5}
_caffe_runs = {}


def run(tmp_path, folder, definition, weights, how, engine):
    """The tool's results.csv rows (every class listed) for one engine; engine caffe's once per
    model, for every engine compared with it."""
    key = (folder, definition, engine)
    if engine != "caffe" or key not in _caffe_runs:
        _caffe_runs[key] = _run(tmp_path, folder, definition, weights, how, engine)
    return _caffe_runs[key]


def _run(tmp_path, folder, definition, weights, how, engine):
    """The tool's results.csv rows (every class listed) for one engine."""
    model = MODELS / folder
    classes = (model / "labels.txt").read_text().splitlines()
    args = {"--def": str(model / definition), "--net": str(model / weights), "--data_size": how["size"],
            "--force_cpu": 1}
    if engine == "native_from_onnx":
        onnx = tmp_path / "model.onnx"
        done = subprocess.run([CLI, "convert", "--def", args.pop("--def"), "--net", args["--net"], "--out", str(onnx)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        args["--net"], engine = str(onnx), "native"
    if how.get("mean"):
        args["--mean"] = str(model / how["mean"])
    config = tmp_path / f"{engine}.json"
    config.write_text(json.dumps({"classes": classes, "default_threshold": 0, "args": args,
                                  "input": dict(how["input"], engine=engine)}))
    out = tmp_path / engine
    done = subprocess.run([CLI, "--model_config", str(config), "--img_dir", str(SHARED / "images" / how["images"]),
                           "--pred_dir", str(out), "--log_level", "error", "--top_k", str(len(classes))],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    record = json.loads((out / how["images"] / "run.json").read_text())
    assert record["model"]["engine"] == engine
    with open(out / how["images"] / "results.csv", newline="") as f:
        return classes, list(csv.DictReader(f))


def probabilities(row, k):
    return {row[f"top{i}_class"]: float(row[f"top{i}_prob"]) for i in range(1, k + 1)}


@pytest.mark.parametrize("folder,definition,weights,how,top1", CASES,
                         ids=[f"{c[0]}/{Path(c[1]).stem}" for c in CASES])
@pytest.mark.parametrize("engine", ENGINES)
def test_engines_give_the_verdicts_and_probabilities_of_engine_caffe(tmp_path, engine, folder, definition, weights,
                                                                    how, top1):
    classes, caffe_rows = run(tmp_path, folder, definition, weights, how, "caffe")
    _, rows = run(tmp_path, folder, definition, weights, how, engine)
    assert len(rows) == len(caffe_rows) == 1000
    worst, k = 0.0, len(classes)
    for c, o in zip(caffe_rows, rows):
        assert (o["name"], o["status"], o["result"], o["class"]) == (c["name"], c["status"], c["result"], c["class"])
        pc, po = probabilities(c, k), probabilities(o, k)
        assert sorted(po) == sorted(pc) == sorted(classes)
        worst = max(worst, max(abs(pc[n] - po[n]) for n in classes))
    print(f"{engine}, {folder}/{definition}: largest probability difference {worst:.3g}")
    assert worst <= ENGINES[engine]
    if top1 is not None:
        with open(SHARED / "images" / how["images"] / "labels.csv", newline="") as f:
            labels = {r["file"]: r["label"] for r in csv.DictReader(f)}
        assert sum(labels[r["name"]] == r["top1_class"] for r in rows) == top1
