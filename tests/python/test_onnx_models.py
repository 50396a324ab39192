"""ONNX models given to the tool and the module directly: recognised by their content, fed
through the input they declare, read from their only output or the one named, checked against
the size they fix; every probability as NumPy computes it for the same model."""
import csv
import json
import os
import subprocess

import cv2
import numpy as np
import pytest

import cls_pred
from conftest import Config
from onnx_models import expected_scores, mean_dense_model

CLI = os.environ.get("CLS_PRED_CLI")
needs_cli = pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set")
CLASSES = ["a", "b", "c", "d"]


@pytest.fixture
def images(tmp_path):
    """Five 8 x 8 JPEGs of random colours, and each as the tool reads it back."""
    folder = tmp_path / "images"
    folder.mkdir()
    rng = np.random.default_rng(1)
    read = {}
    for i in range(5):
        path = folder / f"img_{i}.jpg"
        cv2.imwrite(str(path), rng.integers(0, 256, (8, 8, 3), dtype=np.uint8))
        read[path.name] = cv2.imread(str(path))
    return folder, read


def run_tool(tmp_path, args, img_dir, *extra, input=None, expect=0):
    config = tmp_path / "model.json"
    config.write_text(json.dumps({"classes": CLASSES, "default_threshold": 0,
                                  "args": {"--data_size": 8, "--force_cpu": 1, **args}, "input": input or {}}))
    done = subprocess.run([CLI, "--model_config", str(config), "--img_dir", str(img_dir), "--pred_dir",
                           str(tmp_path / "out"), "--log_level", "error", "--top_k", str(len(CLASSES)), *extra],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == expect, done.stderr
    return done


def probabilities(tmp_path, img_dir):
    """File name to its probability per class, from results.csv."""
    with open(tmp_path / "out" / img_dir.name / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    k = len(CLASSES)
    return {r["name"]: {r[f"top{i}_class"]: float(r[f"top{i}_prob"]) for i in range(1, k + 1)} for r in rows}


def assert_as_numpy(got, read, w, b):
    assert sorted(got) == sorted(read)
    for name, image in read.items():
        want = expected_scores(image, w, b)
        for c, cls in enumerate(CLASSES):
            assert got[name][cls] == pytest.approx(want[c], abs=1e-5), (name, cls)


@needs_cli
@pytest.mark.parametrize("option,file_name,jobs", [("--net", "model.onnx", "1"), ("--net", "model.onnx", "3"),
                                                   ("--def", "model.bin", "1")])
def test_an_onnx_model_alone_gives_the_probabilities_of_its_own_computation(tmp_path, images, option, file_name, jobs):
    img_dir, read = images
    w, b = mean_dense_model(tmp_path / file_name)
    run_tool(tmp_path, {option: str(tmp_path / file_name)}, img_dir, "--jobs", jobs)
    assert_as_numpy(probabilities(tmp_path, img_dir), read, w, b)
    record = json.loads((tmp_path / "out" / img_dir.name / "run.json").read_text())
    assert record["model"]["caffemodel" if option == "--net" else "prototxt"] == str(tmp_path / file_name)


@needs_cli
@pytest.mark.parametrize("engine", ["caffe", "onnx", "native"])
def test_both_engines_run_an_onnx_model_alike_and_the_record_names_the_engine(tmp_path, images, engine):
    img_dir, read = images
    w, b = mean_dense_model(tmp_path / "model.onnx")
    run_tool(tmp_path, {"--net": str(tmp_path / "model.onnx")}, img_dir, "--engine", engine)
    assert_as_numpy(probabilities(tmp_path, img_dir), read, w, b)
    record = json.loads((tmp_path / "out" / img_dir.name / "run.json").read_text())
    assert record["model"]["engine"] == engine
    other = "onnx" if engine == "caffe" else "caffe"
    refused = run_tool(tmp_path, {"--net": str(tmp_path / "model.onnx")}, img_dir, "--engine", other, "--resume",
                       expect=2)
    assert f"engine {engine} (now {other})" in refused.stderr


@needs_cli
def test_the_output_named_is_read_and_two_outputs_need_a_name(tmp_path, images):
    img_dir, read = images
    w, b = mean_dense_model(tmp_path / "two.onnx", extra_output=True)
    net = {"--net": str(tmp_path / "two.onnx")}
    failed = run_tool(tmp_path, net, img_dir, expect=1)
    assert "has 2 outputs (scores, logits): option output_blob names the one to read" in failed.stderr
    run_tool(tmp_path, net, img_dir, input={"output_blob": "logits", "output_softmax": True})
    assert_as_numpy(probabilities(tmp_path, img_dir), read, w, b)
    failed = run_tool(tmp_path, net, img_dir, input={"output_blob": "prob"}, expect=1)
    assert "has no output 'prob'; its outputs: scores, logits" in failed.stderr


@needs_cli
def test_the_input_is_checked_against_the_model(tmp_path, images):
    img_dir, read = images
    mean_dense_model(tmp_path / "model.onnx")
    net = {"--net": str(tmp_path / "model.onnx")}
    failed = run_tool(tmp_path, net, img_dir, "--data_size", "9", expect=1)
    assert f"ONNX model '{tmp_path / 'model.onnx'}' takes its input 'image' as 1 x 3 x 8 x 8: data_size must be 8, " \
           "got 9" in failed.stderr
    assert not (tmp_path / "out" / img_dir.name / "results.csv").exists()
    # A model that leaves its size open takes any.
    w, b = mean_dense_model(tmp_path / "open.onnx", open_size=True)
    run_tool(tmp_path, {"--net": str(tmp_path / "open.onnx")}, img_dir, "--data_size", "9")
    # A grey model gets one plane; the pieces are scaled to 9 x 9 first.
    w, b = mean_dense_model(tmp_path / "grey.onnx", channels=1, input_name="pixels")
    run_tool(tmp_path, {"--net": str(tmp_path / "grey.onnx")}, img_dir)
    grey = {n: cv2.cvtColor(im, cv2.COLOR_BGR2GRAY)[:, :, None] for n, im in read.items()}
    assert_as_numpy(probabilities(tmp_path, img_dir), grey, w, b)


@needs_cli
def test_wrong_model_files_and_engines_are_errors_naming_them(tmp_path, images):
    img_dir, _ = images
    mean_dense_model(tmp_path / "model.onnx")
    onnx_model, prototxt = str(tmp_path / "model.onnx"), tmp_path / "deploy.prototxt"
    prototxt.write_text('name: "x"\n')
    failed = run_tool(tmp_path, {"--def": str(prototxt), "--net": onnx_model}, img_dir, expect=1)
    assert f"ONNX model '{onnx_model}' holds its network and weights: give it alone" in failed.stderr
    cut = tmp_path / "cut.onnx"
    cut.write_bytes((tmp_path / "model.onnx").read_bytes()[:60])
    failed = run_tool(tmp_path, {"--net": str(cut)}, img_dir, expect=1)
    assert str(cut) in failed.stderr
    failed = run_tool(tmp_path, {"--net": onnx_model}, img_dir, "--engine", "tensorrt", expect=2)
    assert "argument --engine: invalid choice: 'tensorrt' (choose from caffe, onnx" in failed.stderr
    failed = run_tool(tmp_path, {"--net": onnx_model}, img_dir, input={"engine": "Caffe"}, expect=1)
    assert "\"input\": option engine must be one of caffe, onnx" in failed.stderr


def test_the_module_takes_an_onnx_model_and_refuses_an_unknown_engine(tmp_path, images):
    img_dir, read = images
    w, b = mean_dense_model(tmp_path / "model.onnx")
    args = ["--net", str(tmp_path / "model.onnx"), "--data_size", "8", "--force_cpu", "1"]
    p = cls_pred.cls_pred(Config(CLASSES, {c: 0.0 for c in CLASSES}), args)
    p.set_arg("engine", "onnx")
    dets, _times, _marks = p.pred_img(read["img_0.jpg"])
    want = expected_scores(read["img_0.jpg"], w, b)
    assert list(dets) == [CLASSES[int(np.argmax(want))]]
    assert list(dets.values())[0] == pytest.approx(want.max(), abs=1e-5)
    p = cls_pred.cls_pred(Config(CLASSES, {}), args + ["--img_dir", str(img_dir), "--pred_dir", str(tmp_path / "o")])
    p.set_arg("engine", "tensorrt")
    with pytest.raises(RuntimeError, match="option engine must be one of caffe, onnx"):
        p.pred_file()
    assert not (tmp_path / "o").exists()
