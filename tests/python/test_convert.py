"""cls_pred convert: a Caffe model written as ONNX, with its inputs, outputs and opset printed;
ONNX's own checker (python3-onnx) takes the file, and the tool runs it as it is with the results
of engine caffe on the original; wrong paths and unsupported layers are errors that write nothing."""
import csv
import json
import os
import subprocess

import onnx
import pytest

from conftest import SHARED

CLI = os.environ.get("CLS_PRED_CLI")
MODELS = SHARED / "models"
pytestmark = pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set")
needs_models = pytest.mark.skipif(not MODELS.is_dir(), reason=f"no shared models in {MODELS}")


def convert(*args):
    return subprocess.run([CLI, "convert", *map(str, args)], capture_output=True, text=True, timeout=120)


def results(tmp_path, name, args, images, size, extra_input=None):
    """results.csv rows of a run over the first 50 `images`, every class listed."""
    img_dir = tmp_path / f"{images}_50"
    if not img_dir.exists():
        img_dir.mkdir()
        for f in sorted((SHARED / "images" / images).iterdir())[:50]:
            if f.suffix.lower() in (".jpg", ".jpeg"):
                (img_dir / f.name).symlink_to(f)
    classes = [str(i) for i in range(1000 if images == "imagenet_sample" else 10)]
    config = tmp_path / f"{name}.json"
    config.write_text(json.dumps({"classes": classes, "default_threshold": 0,
                                  "args": {"--data_size": size, "--force_cpu": 1, **args},
                                  "input": dict({"image_ext": "jpg,jpeg"}, **(extra_input or {}))}))
    done = subprocess.run([CLI, "--model_config", str(config), "--img_dir", str(img_dir), "--pred_dir",
                           str(tmp_path / name), "--log_level", "error", "--top_k", str(len(classes))],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / name / img_dir.name / "results.csv", newline="") as f:
        return list(csv.DictReader(f)), len(classes)


@needs_models
@pytest.mark.parametrize("folder,definition,weights,images,size,printed", [
    ("lenet_mnist", "deploy.prototxt", "lenet_iter_10000.caffemodel", "mnist", 28,
     ["inputs: data 64 x 1 x 28 x 28", "outputs: prob"]),
    ("squeezenet_v1_0", "deploy.prototxt", "squeezenet_v1_0.caffemodel", "imagenet_sample", 227,
     ["inputs: data 1 x 3 x 227 x 227", "outputs: prob 1 x 1000 x 1 x 1"]),
])
def test_the_written_model_passes_the_checker_and_runs_as_the_original(tmp_path, folder, definition, weights, images,
                                                                     size, printed):
    model = MODELS / folder
    out = tmp_path / "model.onnx"
    done = convert("--def", model / definition, "--net", model / weights, "--out", out)
    assert done.returncode == 0, done.stderr
    for line in printed + ["opset: 13 (ai.onnx), IR version 7", "checker: passed", f"written: {out}"]:
        assert line in done.stdout
    onnx.checker.check_model(onnx.load(str(out)))
    assert [o.name for o in onnx.load(str(out)).graph.output] == ["prob"]
    original, k = results(tmp_path, "caffe", {"--def": str(model / definition), "--net": str(model / weights)},
                          images, size, {"engine": "caffe"})
    converted, _ = results(tmp_path, "onnx", {"--net": str(out)}, images, size)
    assert len(converted) == len(original) > 0
    for a, b in zip(original, converted):
        assert (a["name"], a["class"]) == (b["name"], b["class"])
        pa = {a[f"top{i}_class"]: float(a[f"top{i}_prob"]) for i in range(1, k + 1)}
        pb = {b[f"top{i}_class"]: float(b[f"top{i}_prob"]) for i in range(1, k + 1)}
        assert max(abs(pa[c] - pb[c]) for c in pa) <= 1e-5


def test_wrong_arguments_are_usage_errors(tmp_path):
    for args, message in [((), "the argument --def is required"),
                          (("--def", "a", "--net", "b"), "the argument --out is required"),
                          (("--def", "a", "--def", "b"), "argument --def given twice"),
                          (("--def", "a", "--net", "b", "--out"), "argument --out: expected one argument"),
                          (("--def=a", "--net=b", "--out=c", "--opset", "9"), "unrecognized argument '--opset'")]:
        done = convert(*args)
        assert done.returncode == 2, (args, done.stderr)
        assert done.stderr.startswith("usage: cls_pred convert --def NET.prototxt") and message in done.stderr
    done = convert("--help")
    assert done.returncode == 0 and "--out MODEL.onnx" in done.stdout


def test_bad_files_and_unsupported_layers_are_errors_that_write_nothing(tmp_path):
    prototxt, weights, out = tmp_path / "net.prototxt", tmp_path / "net.caffemodel", tmp_path / "out.onnx"
    prototxt.write_text('name: "n"\nlayer { name: "data" type: "Input" top: "data"\n'
                        '  input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }\n'
                        'layer { name: "pyramid" type: "SPP" bottom: "data" top: "pyramid" }\n')
    weights.write_bytes(b"\x0a\x01n")  # a NetParameter of only its name: no layer has weights
    done = convert("--def", prototxt, "--net", weights, "--out", out)
    assert done.returncode == 1
    assert "pyramid" in done.stderr and "SPP" in done.stderr, done.stderr
    assert not out.exists() and not (tmp_path / "out.onnx.part").exists()

    done = convert("--def", tmp_path / "absent.prototxt", "--net", weights, "--out", out)
    assert done.returncode == 1 and str(tmp_path / "absent.prototxt") in done.stderr
    done = convert("--def", prototxt, "--net", weights, "--out", prototxt)
    assert done.returncode == 1 and "would replace the input" in done.stderr
    assert "pyramid" in prototxt.read_text()
    done = convert("--def", prototxt, "--net", weights, "--out", tmp_path / "no_such_folder" / "m.onnx")
    assert done.returncode == 1
