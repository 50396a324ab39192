"""Engine native against engine caffe (OpenCV's Caffe importer) through the tool, on every real
model in the shared folder and every form of its definition, over its 1000 images: the same
verdict on every image and every class's probability within 1e-4."""
import csv
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED

CLI = os.environ.get("CLS_PRED_CLI")
MODELS = SHARED / "models"

pytestmark = [pytest.mark.skipif(not MODELS.is_dir(), reason=f"no shared models in {SHARED}"),
              pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set")]

# model folder, definition, weights, images, data_size, "input" settings
CASES = {
    "lenet_mnist V1": ("lenet_mnist", "deploy.prototxt", "lenet_iter_10000.caffemodel", "mnist", 28,
                       {"input_scale": 0.00390625}),
    "lenet_mnist V2": ("lenet_mnist", "deploy_v2.prototxt", "lenet_iter_10000.caffemodel", "mnist", 28,
                       {"input_scale": 0.00390625}),
    "lenet_mnist_rgb": ("lenet_mnist_rgb", "deploy.prototxt", "lenet_mnist_rgb.caffemodel", "mnist", 28, {}),
    "cifar10_quick V1": ("cifar10_quick", "deploy.prototxt", "cifar10_quick_iter_5000.caffemodel", "cifar10", 32, {}),
    "cifar10_quick V2": ("cifar10_quick", "deploy_v2.prototxt", "cifar10_quick_iter_5000.caffemodel", "cifar10", 32,
                         {}),
    "cifar10_quick_bgr": ("cifar10_quick_bgr", "deploy.prototxt", "cifar10_quick_bgr.caffemodel", "cifar10", 32, {}),
    "cifar10_full V1": ("cifar10_full", "deploy.prototxt", "cifar10_full_iter_70000.caffemodel", "cifar10", 32, {}),
    "cifar10_full V2": ("cifar10_full", "deploy_v2.prototxt", "cifar10_full_iter_70000.caffemodel", "cifar10", 32, {}),
    "cifar10_full_bgr": ("cifar10_full_bgr", "deploy.prototxt", "cifar10_full_bgr.caffemodel", "cifar10", 32, {}),
    "squeezenet original": ("squeezenet_v1_0", "provenance/deploy_original.prototxt", "squeezenet_v1_0.caffemodel",
                            "imagenet_sample", 227, {"mean_values": [104, 117, 123], "output_blob": "pool_final",
                                                     "output_softmax": True, "image_ext": ["jpeg", "jpg"]}),
    "squeezenet deploy": ("squeezenet_v1_0", "deploy.prototxt", "squeezenet_v1_0.caffemodel", "imagenet_sample", 227,
                          {"mean_values": [104, 117, 123], "image_ext": ["jpeg", "jpg"]}),
}


def results(tmp_path, case, engine):
    """(verdict, {class: probability}) per file, every class among the top K."""
    folder, definition, weights, images, size, settings = CASES[case]
    model = MODELS / folder
    labels = (model / "labels.txt").read_text().splitlines()
    args = {"--def": str(model / definition), "--net": str(model / weights), "--data_size": size, "--force_cpu": 1}
    if (model / "mean.npy").exists() and "mean_values" not in settings:
        args["--mean"] = str(model / "mean.npy")
    config = tmp_path / f"{engine}.json"
    config.write_text(json.dumps({"labels": str(model / "labels.txt"), "thresholds": {}, "default_threshold": 0.0,
                                  "args": args, "input": settings}))
    out = tmp_path / engine
    done = subprocess.run([CLI, "--model_config", str(config), "--img_dir", str(SHARED / "images" / images),
                           "--pred_dir", str(out), "--log_level", "error", "--engine", engine,
                           "--top_k", str(len(labels))], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    rows = {}
    with open(out / images / "results.csv", newline="") as f:
        for r in csv.DictReader(f):
            assert r["status"] == "ok", r
            probs = {r[f"top{k}_class"]: float(r[f"top{k}_prob"]) for k in range(1, len(labels) + 1)}
            rows[r["name"]] = (r["class"], probs)
    run = json.loads((out / images / "run.json").read_text())
    assert run["options"]["engine"] == engine
    return rows


@pytest.mark.parametrize("case", CASES)
def test_native_gives_the_verdicts_and_probabilities_of_engine_caffe(tmp_path, case):
    caffe, native = results(tmp_path, case, "caffe"), results(tmp_path, case, "native")
    assert len(caffe) == 1000 and caffe.keys() == native.keys()
    verdicts = [name for name in caffe if caffe[name][0] != native[name][0]]
    assert verdicts == []
    worst = max(abs(p - native[name][1][c]) for name in caffe for c, p in caffe[name][1].items())
    assert worst <= 1e-4
