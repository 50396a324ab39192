"""The parallel run from Python: hooks in Python stay on the calling thread in input order and
the workers predict; an override of pred_img (or a replaced image package operation) is called
for every file on the calling thread, and the run says that it is effectively sequential."""
import logging
import re
import shutil
import threading

import pytest

import cls_pred
from conftest import CIFAR_IMAGES, MODEL, messages, run_options


@pytest.fixture
def run_args(tmp_path):
    if not MODEL.is_dir():
        pytest.skip(f"no shared model at {MODEL}")
    img_dir = tmp_path / "images"
    img_dir.mkdir()
    for path in sorted(CIFAR_IMAGES.glob("*.jpg"))[::25]:  # 40 images, every class
        shutil.copy(path, img_dir / path.name)
    (img_dir / "broken.jpg").write_text("not a jpeg")
    return run_options(img_dir, tmp_path / "pred")


class Hooks(cls_pred.cls_pred):
    def __init__(self, config, args):
        self.calls, self.threads = [], set()
        super().__init__(config, args)

    def before_pred_file(self, img_file):
        self.threads.add(threading.get_ident())
        self.calls.append(("before", img_file))

    def after_pred_file(self, det_dict):
        self.threads.add(threading.get_ident())
        self.calls.append(("after", dict(det_dict)))


class OwnPredImg(Hooks):
    def pred_img(self, im_inp):
        self.threads.add(threading.get_ident())
        self.calls.append(("pred_img", None if im_inp is None else im_inp.shape))
        return super().pred_img(im_inp)


def run(cls, config, args, jobs, records):
    p = cls(config, args)
    p.set_arg("jobs", jobs)
    start = len(records)
    p.pred_file()
    reports = {name: open(f"{p._save_dir}/{name}").read() for name in ("detail.csv", "tm.csv", "summary.txt")}
    times = re.compile(r"\d+\.\d{3}(?![0-9])")
    reports = {k: v if k == "detail.csv" else times.sub("T", v) for k, v in reports.items()}
    lines = [times.sub("T", r.getMessage()) for r in records[start:] if r.levelno >= logging.INFO]
    debug = [r.getMessage() for r in records[start:] if r.getMessage().startswith("parallel run")]
    return p, reports, lines, debug


@pytest.mark.parametrize("cls, workers_predict", [(Hooks, True), (OwnPredImg, False)])
def test_parallel_run_matches_the_sequential_run(cifar_config, run_args, records, cls, workers_predict):
    seq, seq_reports, seq_lines, _ = run(cls, cifar_config, run_args, 1, records)
    par, par_reports, par_lines, debug = run(cls, cifar_config, run_args, 4, records)
    assert par_reports == seq_reports
    assert par_lines == seq_lines
    for kind in ("before", "after", "pred_img"):  # each hook in input order; before_pred_file runs ahead
        assert [c for c in par.calls if c[0] == kind] == [c for c in seq.calls if c[0] == kind]
    assert par.threads == {threading.get_ident()}
    assert seq_reports["detail.csv"].count("\n") == 41
    if workers_predict:
        assert debug and "workers read and predict" in debug[0]
    else:
        assert len([c for c in par.calls if c[0] == "pred_img"]) == 41
        assert debug and "GIL" in debug[0] and "one at a time" in debug[0]


def test_a_replaced_image_package_operation_keeps_prediction_on_the_calling_thread(
        cifar_config, run_args, records, monkeypatch):
    own_resize = cls_pred.resize_image.resize
    threads = set()

    def resize(im, w, h, scale):
        threads.add(threading.get_ident())
        return own_resize(im, w, h, scale)

    monkeypatch.setattr(cls_pred.resize_image, "resize", resize)
    _, _, _, debug = run(Hooks, cifar_config, run_args, 4, records)
    assert threads == {threading.get_ident()}
    assert debug and "image package is replaced" in debug[0]
