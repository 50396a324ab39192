"""A run from Python: a bad value is refused before the result folder exists, and a Python
boolean given to a switch is warned about (it counts as off)."""
import logging

import pytest

import cls_pred
from conftest import messages


def test_a_bad_value_is_refused_before_the_result_folder_exists(cifar_config, cifar_args, tmp_path):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    p.set_arg("crop_type", "Multi")
    with pytest.raises(RuntimeError, match='--crop_type "Multi" is not valid'):
        p.pred_file()
    assert not (tmp_path / "pred").exists()


@pytest.mark.parametrize("value", [True, "true", 1])
def test_a_switch_that_is_not_the_text_true_is_off_and_warned_about_once(cifar_config, cifar_args, tmp_path,
                                                                        records, value):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    p.set_arg("save_img", value)
    p.pred_file()
    warnings = messages(records, logging.WARNING)
    assert len(warnings) == 1, warnings
    assert "--save_img" in warnings[0] and "write True to switch it on" in warnings[0]
    assert not (tmp_path / "pred" / "images" / "images_pred").exists()


def test_compute_type_through_set_arg_runs_on_engine_native_and_is_refused_on_another(cifar_config, cifar_args,
                                                                                      tmp_path):
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    p.set_arg("engine", "caffe")
    p.set_arg("compute_type", "bfloat16")
    with pytest.raises(RuntimeError, match="option compute_type bfloat16 needs engine native"):
        p.pred_file()
    assert not (tmp_path / "pred").exists()
    p = cls_pred.cls_pred(cifar_config, cifar_args)
    p.set_arg("engine", "native")
    p.set_arg("compute_type", "bfloat16")
    p.pred_file()
    assert '"compute_type": "bfloat16"' in (tmp_path / "pred" / "images" / "run.json").read_text()
