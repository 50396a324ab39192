"""The class cls_pred from Python: construction, options, settings, attributes, errors, logging
and NumPy images crossing into the library."""
import logging

import numpy as np
import pytest

import cls_pred
from conftest import Config, messages

DEFAULTS = {
    "force_cpu": 0, "gpu_id": 0, "prototxt": None, "caffemodel": None, "mean_file": None, "img_dir": None,
    "pred_dir": None, "save_img": "False", "save_mark": "False", "resize_w": -1, "resize_h": -1,
    "resize_scale": 1.0, "gray_image": "False", "thresh_image": "False", "splits_num": 1, "splits_kernel": 1,
    "splits_pad": 0, "crop_type": "none", "crop_x": -1, "crop_y": -1, "crop_w": -1, "crop_h": -1, "crop_r": -1,
    "crop_num": -1, "data_size": 224,
}


def fields(p):
    return {name: getattr(p._args, name) for name in dir(p._args)}


class RecordingParse(cls_pred.cls_pred):
    def _parse_args(self, args=None):
        self.parsed = getattr(self, "parsed", []) + [args]
        super()._parse_args(args)
        self.set_arg("parsed_by", "RecordingParse")


class OwnInit(RecordingParse):
    def __init__(self, config, args):
        self.before_base = True
        super().__init__(config, args)


def test_construction_takes_the_configuration_in_order_and_keeps_its_results():
    cfg = Config()
    p = cls_pred.cls_pred(cfg, [])
    assert cfg.calls == ["get_train_classes", "get_model_index", "get_model_confidence"]
    assert p._model_config is cfg
    assert p._model_class is cfg.classes
    assert p._model_index == 7
    assert p._model_confidence is cfg.thresholds
    assert p._caffe_net is None and p._transformer is None
    assert not hasattr(p, "_save_dir")
    p.note = "hosts may add attributes"
    assert p.note == "hosts may add attributes"


@pytest.mark.parametrize("failing", ["get_train_classes", "get_model_index", "get_model_confidence"])
def test_failing_configuration_stops_construction_before_the_parse(failing):
    cfg = Config(fail=failing)
    with pytest.raises(LookupError, match=failing):
        RecordingParse(cfg, [])
    assert cfg.calls[-1] == failing


@pytest.mark.parametrize("cls", [RecordingParse, OwnInit])
def test_construction_calls_the_overridden_parse(cls):
    p = cls(Config(), ["--gpu", "1"])
    assert p.parsed == [["--gpu", "1"]]
    assert p._args.gpu_id == 1
    assert p._args.parsed_by == "RecordingParse"


def test_empty_argument_list_gives_every_default():
    p = cls_pred.cls_pred(Config(), [])
    assert fields(p) == DEFAULTS
    assert repr(p._args) == "Namespace(" + ", ".join(f"{k}={v!r}" for k, v in DEFAULTS.items()) + ")"


@pytest.mark.parametrize("args, dest, value", [
    (["--save_img", "True"], "save_img", "True"),
    (["--save_img", "true"], "save_img", "true"),
    (["--gpu", "1"], "gpu_id", 1),
    (["--crop_x", "-1"], "crop_x", -1),
    (["--resize_scale", "0.5"], "resize_scale", 0.5),
    (["--def", "net.prototxt"], "prototxt", "net.prototxt"),
])
def test_parse(args, dest, value):
    got = getattr(cls_pred.cls_pred(Config(), args)._args, dest)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("args", [["--gpu_id", "1"], ["--resize_w", "1.5"], ["--gpu"], ["gpu_id"]])
def test_failed_parse_prints_usage_and_exits_2_leaving_the_options(args, capsys):
    p = cls_pred.cls_pred(Config(), ["--gpu", "3"])
    with pytest.raises(SystemExit) as e:
        p._parse_args(args)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert err.startswith("usage: ") and "error" in err and out == ""
    assert p._args.gpu_id == 3


def test_help_prints_to_stdout_and_exits_0(capsys):
    with pytest.raises(SystemExit) as e:
        cls_pred.cls_pred(Config(), ["--help"])
    assert e.value.code == 0
    out, err = capsys.readouterr()
    assert "Test a classification network" in out and "--data_size" in out and err == ""


@pytest.mark.parametrize("params, changed", [
    ({"gpu_id": 3, "no_such_option": 1}, {"gpu_id": 3}),
    ({"gpu_id": "3"}, {"gpu_id": "3"}),
    ({"--gpu": 2, "gpu": 2}, {}),
    ({}, {}),
])
def test_set_args_overwrites_existing_fields_only(params, changed):
    p = cls_pred.cls_pred(Config(), [])
    p.set_args(params)
    assert fields(p) == {**DEFAULTS, **changed}


def test_set_args_with_a_name_that_is_not_text_keeps_the_pairs_before_it():
    p = cls_pred.cls_pred(Config(), [])
    with pytest.raises(TypeError):
        p.set_args({"gpu_id": 3, 5: 1, "data_size": 32})
    assert p._args.gpu_id == 3 and p._args.data_size == 224


def test_set_arg_creates_fields_and_a_new_parse_discards_every_change():
    p = cls_pred.cls_pred(Config(), [])
    p.set_arg("extra", "x")
    p.set_arg("force_cpu", "1")
    p._args.gpu_id = 4
    assert (p._args.extra, p._args.force_cpu, p._args.gpu_id) == ("x", "1", 4)
    assert repr(p._args).endswith("data_size=224, extra='x')")
    with pytest.raises(TypeError):
        p.set_arg("extra", ["lists are not option values"])
    with pytest.raises(AttributeError):
        p._args.not_a_field
    p._parse_args([])
    assert fields(p) == DEFAULTS


@pytest.mark.parametrize("name, value, error, message", [
    ("data_size", "32", TypeError, "data_size"),       # an option holding the wrong type
    ("prototxt", None, RuntimeError, "prototxt"),      # a library error, with its message
    ("prototxt", "/nonexistent/net.prototxt", RuntimeError, "/nonexistent/net.prototxt"),
])
def test_library_errors_become_python_exceptions(name, value, error, message):
    p = cls_pred.cls_pred(Config(), ["--def", "net.prototxt", "--net", "net.caffemodel"])
    p.set_arg(name, value)
    with pytest.raises(error, match=message):
        p.init_caffe()
    assert p._caffe_net is None


def test_log_lines_reach_the_root_logger_at_its_level(records):
    logging.getLogger().setLevel(logging.INFO)
    p = cls_pred.cls_pred(Config(), [])
    assert messages(records, logging.DEBUG) == []
    logging.getLogger().setLevel(logging.DEBUG)  # seen by the next call
    p._parse_args(["--gpu", "2"])
    assert messages(records, logging.DEBUG) == ["Called with args:", repr(p._args)]
    assert {r.name for r in records} == {"root"}


@pytest.mark.parametrize("make, shared", [
    (lambda: np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3), True),
    (lambda: np.arange(6 * 8, dtype=np.uint8).reshape(6, 8), True),
    (lambda: np.arange(6 * 16 * 3, dtype=np.uint8).reshape(6, 16, 3)[:, ::2], False),
    (lambda: np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3)[::-1], False),
    (lambda: np.frombuffer(bytes(range(144)), np.uint8).reshape(6, 8, 3), False),
], ids=["bgr", "gray", "strided", "reversed", "read-only"])
def test_images_cross_without_copies_where_the_layout_allows(make, shared):
    im = make()
    parts, rects = cls_pred.split_image.split(im, 1, 1, 0)
    assert len(parts) == 1 and rects == [(0, 0, 8, 6)]
    np.testing.assert_array_equal(parts[0], im)
    assert np.shares_memory(parts[0], im) == shared
    halves, _ = cls_pred.split_image.split(im, 2, 1, 0)
    np.testing.assert_array_equal(halves[1], im[:, 4:])


@pytest.mark.parametrize("bad, message", [
    ("not an image", "NumPy array"),
    (np.zeros(5, np.uint8), "two dimensions"),
    (np.zeros((4, 4, 3), np.int64), "int64"),
])
def test_what_is_not_an_image_is_a_type_error(bad, message):
    with pytest.raises(TypeError, match=message):
        cls_pred.resize_image.resize(bad, -1, -1, 1.0)


@pytest.mark.parametrize("bad, named", [
    ("cat_0000.jpg", "str"), (b"\xff\xd8", "bytes"), ([[0, 0], [0, 0]], "list"), ({"im": None}, "dict"),
])
def test_pred_img_given_no_array_raises_a_type_error_naming_it(bad, named, records):
    p = cls_pred.cls_pred(Config(), ["--net", "/nonexistent/weights.caffemodel"])
    with pytest.raises(TypeError, match=rf"pred_img: im_inp must be an image .* or None, not {named}$"):
        p.pred_img(bad)
    assert messages(records, logging.ERROR) == []  # raised before the weights check, nothing logged


def test_image_package_operations():
    im = np.zeros((40, 60, 3), np.uint8)
    small, scale_w, scale_h = cls_pred.resize_image.resize(im, 30, -1, 1.0)
    assert small.shape == (20, 30, 3) and (scale_w, scale_h) == (0.5, 0.5)
    assert cls_pred.crop_image.crop(im, "none", -1, -1, -1, -1, -1, -1) == ([], [])
    crops, boxes = cls_pred.crop_image.crop(im, "rect", 10, 5, 20, 30, -1, -1)
    assert crops[0].shape == (30, 20, 3) and boxes == [(10, 5, 20, 30, False)]
    with pytest.raises(RuntimeError, match="crop_type"):
        cls_pred.crop_image.crop(im, "diagonal", -1, -1, -1, -1, -1, -1)


def test_parse_result_and_filter_confidence_keep_the_class_order():
    p = cls_pred.cls_pred(Config(), [])
    parsed = p.parse_result(np.array([[0.25, 0.5, 0.25]], np.float32))
    assert list(parsed.items()) == [("cat", 0.25), ("dog", 0.5), ("bird", 0.25)]
    assert p.filter_confidence({"bird": 0.9, "dog": 0.7, "cat": 0.6}) == {"cat": pytest.approx(0.6)}


def test_help_documents_the_module_the_class_and_every_operation():
    assert "cls_pred(config, args)" in cls_pred.__doc__
    assert "override" in cls_pred.cls_pred.__doc__
    operations = [name for name, f in vars(cls_pred.cls_pred).items()
                  if callable(f) and not (name.startswith("__") and name != "__init__")]
    assert {"__init__", "_parse_args", "pred_img", "pred_file_startup", "_show_img"} <= set(operations)
    for name in operations:
        # pybind11 puts the signature first, then a blank line and the text given to it.
        signature, _, text = getattr(cls_pred.cls_pred, name).__doc__.partition("\n\n")
        assert signature.startswith(name + "(") and len(text.strip()) > 40, name
