"""The predictor on the real CIFAR-10 model: the network attributes, pred_img, a pred_file run
through Python overrides, and image package replacements that pred_img calls."""
import logging
import os
import types

import cv2
import numpy as np
import pytest

import cls_pred
from conftest import CIFAR_IMAGES, MODEL, messages

MEAN_BGR = (113.862839, 122.933022, 125.268845)


class Hooked(cls_pred.cls_pred):
    """Overrides hooks and one inner operation, recording what the run hands them."""

    def __init__(self, config, args):
        self.seen = []
        super().__init__(config, args)

    def pred_file_startup(self, img_dir, names):
        self.seen.append(("startup", list(names)))
        names.sort()

    def before_pred_file(self, img_file):
        self.seen.append(("before", img_file))

    def after_pred_file(self, det_dict):
        self.seen.append(("after", det_dict))

    def parse_result(self, predictions):
        self.seen.append(("parse", predictions.shape, predictions.dtype))
        return super().parse_result(predictions)

    def get_pred_file_prefix(self, det_dict, im_inp, result_text):
        return ""

    def get_summary_text_lines(self):
        return ["first extra line", "second extra line"]


def seen(p, kind):
    return [s[1:] for s in p.seen if s[0] == kind]


def test_network_attributes_after_loading(cifar_config, cifar_args):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    p.init_caffe()
    assert isinstance(p._caffe_net, cls_pred.Net) and p._caffe_net.input_shape == (1, 3, 32, 32)
    im = np.zeros((32, 32, 3), np.uint8)
    im[4, 7] = (110, 120, 130)
    blob = p._transformer.preprocess("data", im)
    assert blob.shape == (3, 32, 32) and blob.dtype == np.float32
    np.testing.assert_allclose(blob[:, 4, 7], np.subtract((110, 120, 130), MEAN_BGR), rtol=1e-5)
    np.testing.assert_allclose(blob[:, 0, 0], np.negative(MEAN_BGR), rtol=1e-5)


def test_pred_file_calls_the_python_overrides(cifar_config, cifar_args, records):
    p = Hooked(cifar_config, cifar_args + ["--save_img", "True"])
    p.pred_file()
    names = sorted(seen(p, "startup")[0][0])
    assert len(names) == 4
    assert [f[0] for f in seen(p, "before")] == [f"{p._args.img_dir}/{n}" for n in names]
    assert all(len(d[0]) == 1 for d in seen(p, "after"))  # thresholds 0: every verdict passes
    assert seen(p, "parse") == [((1, 10), np.float32)] * 4

    save_dir = p._save_dir
    assert save_dir == f"{p._args.pred_dir}/images"
    detail = open(f"{save_dir}/detail.csv").read().splitlines()
    assert [row.split()[0] for row in detail[1:]] == names  # predicted in the sorted order
    summary = open(f"{save_dir}/summary.txt").read().splitlines()
    assert len(summary) == 9 and summary[-2:] == ["first extra line", "second extra line"]
    assert messages(records, logging.INFO)[-2:] == ["first extra line", "second extra line"]
    for name in names:  # the empty prefix saves under the bare names
        assert cv2.imread(f"{save_dir}/images_pred/{name}") is not None


class WithPage(cls_pred.cls_pred):
    """Adds a file beside the report page, which the base still writes."""

    def write_report_page(self):
        self.seen = sorted(os.listdir(self._save_dir))
        super().write_report_page()
        with open(f"{self._save_dir}/page_note.txt", "w") as f:
            f.write("written by the host\n")


@pytest.mark.parametrize("jobs", [1, 4])
def test_the_report_page_hook_runs_at_the_end_of_a_run_that_asks_for_it(cifar_config, cifar_args, jobs):
    p = WithPage(cifar_config, cifar_args)
    p.set_arg("jobs", jobs)
    p.pred_file()
    assert not hasattr(p, "seen")  # the setting is off by default
    p.set_arg("report", "True")
    p.pred_file()
    assert "results.csv" in p.seen and "summary.txt" in p.seen and "report.html" not in p.seen
    for name in ("report.html", "report_data.js", "page_note.txt"):
        assert os.path.isfile(f"{p._save_dir}/{name}"), name
    assert len(os.listdir(f"{p._save_dir}/thumbs/0000")) == 4  # the folder of rows 0 to 999


def test_an_error_in_a_hook_reaches_the_caller_unchanged(cifar_config, cifar_args):
    class Failing(cls_pred.cls_pred):
        def before_pred_file(self, img_file):
            raise KeyError("stop at " + img_file)

    p = Failing(cifar_config, cifar_args)
    with pytest.raises(KeyError, match="stop at"):
        p.pred_file()
    assert open(f"{p._save_dir}/tm.csv").read().splitlines()[0].startswith("name total")


def test_pred_img(cifar_config, cifar_args, records):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    dets, tm, marks = p.pred_img(cv2.imread(str(CIFAR_IMAGES / "airplane_0000.jpg")))
    assert list(dets) == ["airplane"] and set(marks) == set(cifar_config.classes)
    assert len(tm) == 5 and all(isinstance(t, float) for t in tm) and tm[0] >= tm[3] > 0

    for im in (None, np.zeros(3, np.uint8), np.zeros((4, 4, 3), np.int64)):
        dets, tm, marks = p.pred_img(im)
        assert (dets, marks, tm[2:]) == (None, {}, (0.0, 0.0, 0.0))
    assert messages(records, logging.ERROR) == ["incorrect image!"] * 3

    p.set_arg("caffemodel", "/nonexistent/weights.caffemodel")
    dets, tm, marks = p.pred_img(None)
    assert (dets, tm[1:], marks) == (None, (0.0, 0.0, 0.0, 0.0), {})
    assert messages(records, logging.ERROR)[-1] == "/nonexistent/weights.caffemodel not exist!"


def two_parts(im, splits_num, splits_kernel, splits_pad):
    return [im, im[:, ::-1]], "the second value is not used"


@pytest.mark.parametrize("target, replace", [
    ("split_image", lambda mp: mp.setattr(cls_pred, "split_image", types.SimpleNamespace(split=two_parts))),
    ("split", lambda mp: mp.setattr(cls_pred.split_image, "split", two_parts)),
])
def test_pred_img_calls_a_replaced_image_package(cifar_config, cifar_args, monkeypatch, target, replace):
    p = Hooked(cifar_config, cifar_args)
    im = cv2.imread(str(CIFAR_IMAGES / "cat_0002.jpg"))
    p.pred_img(im)
    assert len(seen(p, "parse")) == 1
    replace(monkeypatch)
    p.pred_img(im)
    assert len(seen(p, "parse")) == 3  # two pieces, two passes


@pytest.mark.parametrize("attribute, operation, result, error, message", [
    ("split_image", "split", lambda im, *a: ([im], None, None), ValueError, "exactly 2 values"),
    ("crop_image", "crop", lambda im, *a: [im], ValueError, "exactly 2 values"),
    ("resize_image", "resize", lambda im, *a: im, ValueError, "exactly 3 values"),
    ("resize_image", "resize", lambda im, *a: 7, TypeError, "not a sequence"),
    ("split_image", "split", lambda im, *a: ([None], None), TypeError, "None"),
])
def test_replacement_results_of_the_wrong_shape_are_errors(cifar_config, cifar_args, monkeypatch, attribute,
                                                           operation, result, error, message):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    monkeypatch.setattr(getattr(cls_pred, attribute), operation, result)
    with pytest.raises(error, match=message):
        p.pred_img(cv2.imread(str(CIFAR_IMAGES / "cat_0002.jpg")))


def test_an_overridden_pred_img_of_the_wrong_shape_ends_the_run(cifar_config, cifar_args):
    class Short(cls_pred.cls_pred):
        def pred_img(self, im_inp):
            dets, tm, marks = super().pred_img(im_inp)
            return dets, tm[:4], marks

    with pytest.raises(ValueError, match="tm_pred: not a sequence of exactly 5 values"):
        Short(cifar_config, cifar_args).pred_file()
