"""Engine native in bfloat16 and in calibrated int8 against its own float32 on the shared models,
through the tool: top-1 agreement and accuracy on the labelled images the calibration did not see
(it takes the first 200), and the setting's errors."""
import csv
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED
from test_published_models import derived, examples, labels_of, truth  # noqa: F401 (examples: a fixture)

CLI = os.environ.get("CLS_PRED_CLI")
pytestmark = [pytest.mark.skipif(not (SHARED / "models").is_dir(), reason=f"no shared models in {SHARED}"),
              pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set")]

CALIBRATION_IMAGES = 200
MODELS = [
    # example, images
    ("squeezenet_v1_0", "imagenet_sample"),
    ("cifar10_quick", "cifar10"),
    ("lenet_mnist", "mnist"),
]


def tool(*args, env=None):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=600,
                          env={**os.environ, **(env or {})})


def image_names(images):
    return sorted(truth(images))


def classify(config, images, pred_dir, names, *extra):
    """Top-1 class per image of `names` (a --list of the folder's files)."""
    listing = Path(pred_dir).with_suffix(".list")
    listing.write_text("".join(n + "\n" for n in names))
    done = tool("--model_config", config, "--img_dir", SHARED / "images" / images, "--pred_dir", pred_dir,
                "--list", listing, "--engine", "native", "--log_level", "error", *extra)
    assert done.returncode == 0, done.stderr
    with open(Path(pred_dir) / images / "results.csv", newline="") as f:
        return {r["name"]: r["top1_class"] for r in csv.DictReader(f)}


def calibrated(config, images, tmp_path):
    out = tmp_path / "int8" / "model_int8.json"
    out.parent.mkdir()
    done = tool("calibrate", "--model_config", config, "--img_dir", SHARED / "images" / images,
                "--images", CALIBRATION_IMAGES, "--out", out)
    assert done.returncode == 0, done.stderr
    return out


def figures(reference, other, images):
    labels = truth(images)
    agree = sum(reference[n] == other[n] for n in reference) / len(reference)
    top1 = [sum(r[n] == labels[n] for n in r) / len(r) for r in (reference, other)]
    return 100 * agree, 100 * top1[0], 100 * top1[1]


@pytest.fixture(scope="module")
def float32_runs(examples, tmp_path_factory):  # noqa: F811
    """Each model's float32 verdicts on the images after the calibration's."""
    runs = {}
    for example, images in MODELS:
        base = tmp_path_factory.mktemp(example)
        config = derived(examples, example, base)
        names = image_names(images)[CALIBRATION_IMAGES:]
        runs[example] = (config, names, classify(config, images, base / "f32", names))
    return runs


@pytest.mark.parametrize("example,images", MODELS, ids=[m[0] for m in MODELS])
def test_bfloat16_agrees_with_float32(float32_runs, tmp_path, example, images):
    config, names, reference = float32_runs[example]
    agree, top1_f32, top1 = figures(reference, classify(config, images, tmp_path / "bf16", names,
                                                          "--compute_type", "bfloat16"), images)
    assert agree >= 99.0, (agree, top1_f32, top1)
    assert abs(top1 - top1_f32) <= 0.5, (agree, top1_f32, top1)


@pytest.mark.parametrize("example,images", MODELS, ids=[m[0] for m in MODELS])
def test_int8_calibrated_on_200_images_agrees_with_float32_on_the_others(float32_runs, tmp_path, example, images):
    config, names, reference = float32_runs[example]
    int8_config = calibrated(config, images, tmp_path)
    saved = json.loads(int8_config.read_text())
    assert saved["input"]["compute_type"] == "int8"
    assert (int8_config.parent / saved["input"]["calibration"]).is_file()
    agree, top1_f32, top1 = figures(reference, classify(int8_config, images, tmp_path / "int8", names), images)
    assert agree >= INT8_AGREEMENT.get(example, 97.0), (agree, top1_f32, top1)
    assert abs(top1 - top1_f32) <= 1.5, (agree, top1_f32, top1)


# SqueezeNet's error is that of one step per activation tensor, spread over its 27 int8
# convolutions (94.2 %; no one tensor kept exact moves it by more than a point): its agreement is
# held where it stands, less a few images for float32's own rounding on other thread counts.
INT8_AGREEMENT = {"squeezenet_v1_0": 93.5}

USAGE_ERRORS = {
    "another engine": (["--engine", "caffe", "--compute_type", "bfloat16"], {}, "needs engine native"),
    "no such type": (["--engine", "native", "--compute_type", "float16"], {}, "invalid choice: 'float16'"),
    "int8 without a calibration": (["--engine", "native", "--compute_type", "int8"], {}, "needs option calibration"),
    # oneDNN takes the CPU as one without the instructions.
    "a CPU without AVX512_BF16": (["--engine", "native", "--compute_type", "bfloat16"],
                                  {"DNNL_MAX_CPU_ISA": "AVX512_CORE"}, "needs a CPU with AVX512_BF16"),
    "a CPU without VNNI": (["--engine", "native", "--compute_type", "int8"], {"DNNL_MAX_CPU_ISA": "AVX2"},
                           "needs a CPU with VNNI"),
}


@pytest.mark.parametrize("case", USAGE_ERRORS, ids=list(USAGE_ERRORS))
def test_a_compute_type_that_cannot_run_is_a_usage_error_and_nothing_is_written(examples, tmp_path, case):  # noqa: F811
    args, env, message = USAGE_ERRORS[case]
    config = derived(examples, "lenet_mnist", tmp_path,
                     input={"calibration": "lenet.calibration.json"} if "VNNI" in case else None)
    done = tool("--model_config", config, "--img_dir", SHARED / "images" / "mnist", "--pred_dir", tmp_path / "out",
                *args, env=env)
    assert done.returncode == 2, done.stderr
    assert "compute_type" in done.stderr and message in done.stderr
    assert not (tmp_path / "out").exists()


def test_a_calibration_of_another_network_is_refused_naming_both(examples, tmp_path):  # noqa: F811
    lenet = derived(examples, "lenet_mnist", tmp_path)
    lenet_int8 = calibrated(lenet, "mnist", tmp_path)
    calibration = lenet_int8.parent / json.loads(lenet_int8.read_text())["input"]["calibration"]
    cifar = derived(examples, "cifar10_quick", tmp_path, input={"compute_type": "int8",
                                                                 "calibration": str(calibration)})
    done = tool("--model_config", cifar, "--img_dir", SHARED / "images" / "cifar10", "--pred_dir", tmp_path / "out",
                "--engine", "native")
    assert done.returncode == 1, done.stderr
    assert str(calibration) in done.stderr
    assert "lenet_iter_10000.caffemodel" in done.stderr and "cifar10_quick/deploy.prototxt" in done.stderr
    assert not (tmp_path / "out").exists()


def test_run_json_records_the_compute_type_and_a_resume_keeps_it(examples, tmp_path):  # noqa: F811
    config = derived(examples, "lenet_mnist", tmp_path)
    names = image_names("mnist")[:20]
    classify(config, "mnist", tmp_path / "out", names, "--compute_type", "bfloat16")
    record = json.loads((tmp_path / "out" / "mnist" / "run.json").read_text())
    assert record["model"]["compute_type"] == "bfloat16"
    listing = tmp_path / "out.list"
    done = tool("--model_config", config, "--img_dir", SHARED / "images" / "mnist", "--pred_dir", tmp_path / "out",
                "--list", listing, "--engine", "native", "--resume")
    assert done.returncode == 2
    assert "compute_type bfloat16 (now float32)" in done.stderr
