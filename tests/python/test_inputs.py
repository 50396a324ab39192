"""The input settings through the module: nested class folders, a list and a video, set with set_arg."""
import csv
import os

import pytest

import cls_pred
from conftest import CIFAR_IMAGES, MODEL, run_options

cv2 = pytest.importorskip("cv2")


def rows(save_dir):
    with open(save_dir / "results.csv", newline="") as f:
        return list(csv.DictReader(f))


def test_set_arg_takes_nested_folders_a_list_and_a_video(tmp_path, cifar_config):
    if not MODEL.is_dir():
        pytest.skip(f"no shared model at {MODEL}")
    img_dir = tmp_path / "val"
    names = ["cat/cat_0002.jpg", "ship/deep/ship_0003.jpg", "truck/truck_0001.jpg"]
    for name in names:
        (img_dir / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(CIFAR_IMAGES / os.path.basename(name), img_dir / name)
    frames = [cv2.imread(str(CIFAR_IMAGES / os.path.basename(n))) for n in names]
    writer = cv2.VideoWriter(str(img_dir / "clip.avi"), cv2.VideoWriter_fourcc(*"MJPG"), 5, (32, 32))
    for f in frames:
        writer.write(f)
    writer.release()

    p = cls_pred.cls_pred(cifar_config, run_options(img_dir, tmp_path / "pred"))
    p.set_arg("recursive", "True")
    p.set_arg("video_ext", "avi")
    p.set_arg("jobs", 2)
    p.pred_file()
    got = rows(tmp_path / "pred" / "val")
    assert [r["name"] for r in got] == sorted(names + [f"clip.avi#{i:06d}" for i in range(3)])
    assert [r["time"] for r in got if r["name"].startswith("clip")] == ["0.000000", "0.200000", "0.400000"]

    listed = tmp_path / "list.txt"
    listed.write_text("truck/truck_0001.jpg\n# skipped\ncat/cat_0002.jpg\nmissing.jpg\n")
    q = cls_pred.cls_pred(cifar_config, run_options(img_dir, tmp_path / "listed"))
    q.set_arg("list_file", str(listed))
    q.pred_file()
    got = rows(tmp_path / "listed" / "val")
    assert [(r["name"], r["status"]) for r in got] == [
        ("truck/truck_0001.jpg", "ok"), ("cat/cat_0002.jpg", "ok"), ("missing.jpg", "failed: missing file")]

    q.set_arg("frame_step", 0)
    with pytest.raises(RuntimeError, match="option frame_step must be a whole number of at least 1"):
        q.pred_file()
