"""A torchvision classifier exported by tools/torchvision_export.py, run through the tool with the
settings of examples/torchvision_resnet50.json (RGB, mean_values and std_values, resize_shorter,
the centre crop), against PyTorch's own evaluation transform and forward pass on real photos."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")
from PIL import Image  # noqa: E402 (after the skips: PIL comes with torchvision)

ROOT = Path(__file__).resolve().parents[2]
CLI = os.environ.get("CLS_PRED_CLI")
PHOTOS = SHARED / "images" / "imagenet_sample"
COUNT = 6

pytestmark = [pytest.mark.skipif(not CLI, reason="CLS_PRED_CLI (the built tool) is not set"),
              pytest.mark.skipif(not PHOTOS.is_dir(), reason=f"no shared photos in {PHOTOS}")]


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """SqueezeNet 1.1 with trained-like random weights: the .onnx file and the same weights in PyTorch."""
    d = tmp_path_factory.mktemp("torchvision")
    onnx, weights = d / "squeezenet1_1.onnx", d / "squeezenet1_1.pth"
    done = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "torchvision_export.py"), "squeezenet1_1", str(onnx),
                           "--photos", str(PHOTOS), "--save-weights", str(weights)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    model = torchvision.models.squeezenet1_1()
    model.load_state_dict(torch.load(weights))
    return onnx, model.eval()


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    d = tmp_path_factory.mktemp("photos")
    for p in sorted(PHOTOS.glob("*.JPEG"))[:COUNT]:
        (d / p.name).symlink_to(p)
    return d


def tool_probabilities(onnx, photos, tmp_path, **changes):
    config = json.loads((ROOT / "examples" / "torchvision_resnet50.json").read_text())
    config["labels"] = str(SHARED / "models" / "squeezenet_v1_0" / "labels.txt")
    config["args"]["--net"] = str(onnx)
    config["input"].update(changes)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    done = subprocess.run([CLI, "--model_config", str(path), "--img_dir", str(photos), "--pred_dir", str(tmp_path / "out"),
                           "--log_level", "error", "--jobs", "1"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    rows = {}
    for line in (tmp_path / "out" / photos.name / "detail.csv").read_text().splitlines()[1:]:
        name, _result, *values = line.split(" ")
        rows[name] = torch.tensor([float(v) for v in values])
    return rows


def pytorch_probabilities(model, photos):
    t = torchvision.transforms
    transform = t.Compose([t.Resize(256), t.CenterCrop(224), t.ToTensor(),
                           t.Normalize((0.485, 0.456, 0.406), (0.229, 0.224, 0.225))])
    with torch.no_grad():
        return {p.name: torch.softmax(model(transform(Image.open(p).convert("RGB"))[None]), 1)[0]
                for p in sorted(photos.iterdir())}


def test_the_example_settings_give_pytorchs_answers(exported, photos, tmp_path):
    onnx, model = exported
    want = pytorch_probabilities(model, photos)
    got = tool_probabilities(onnx, photos, tmp_path)
    assert sorted(got) == sorted(want)
    for name, p in want.items():
        # The resampling differs (OpenCV's area average, PIL's antialiased bilinear; sides and the
        # centre rounded alike but for a pixel): the same class, probabilities close.
        assert int(got[name].argmax()) == int(p.argmax()), name
        assert float((got[name] - p).abs().max()) < 0.05, name


@pytest.mark.parametrize("changes", [{"channel_order": "BGR"}, {"std_values": None}, {"resize_shorter": None}],
                         ids=["blue_first", "no_std", "whole_photo_squeezed"])
def test_each_setting_matters(exported, photos, tmp_path, changes):
    onnx, model = exported
    want = pytorch_probabilities(model, photos)
    got = tool_probabilities(onnx, photos, tmp_path, **changes)
    worst = max(float((got[n] - p).abs().max()) for n, p in want.items())
    assert worst > 0.05
