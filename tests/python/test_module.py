"""Module load: what importing cls_pred does to the process, each case in a fresh interpreter."""
import pytest

from conftest import run_fresh

LOAD_WITH_PATH = """
    import json, os, sys
    own = list(sys.path)
    sys.path[:0] = json.loads(os.environ["GIVEN_PATH"])
    import cls_pred
    print(json.dumps({"path": sys.path, "own": own}))
"""


@pytest.mark.parametrize("root, given, first, kept", [
    ("/opt/caffe", ["/a", "/x/caffe-bvlc/python", "/b", "/y/caffe-fast-rcnn/lib", "/c"],
     "/opt/caffe/python", ["/a", "/b", "/c"]),
    ("/opt/caffe", ["/x/Caffe-BVLC", "/y/CAFFE-FAST-RCNN"],
     "/opt/caffe/python", ["/x/Caffe-BVLC", "/y/CAFFE-FAST-RCNN"]),
    ("/opt/caffe", ["/a", "/opt/caffe/python", "/b"],
     "/opt/caffe/python", ["/a", "/opt/caffe/python", "/b"]),
    ("/opt/caffe-bvlc", ["/opt/caffe-bvlc/python", "/a"], "/opt/caffe-bvlc/python", ["/a"]),
    ("", ["/a"], "python", ["/a"]),
], ids=["filtered", "other-letter-case-stays", "duplicate-stays", "marked-root-first", "empty-root"])
def test_search_path_is_rebuilt(root, given, first, kept):
    import json
    out = run_fresh(LOAD_WITH_PATH, env={"CAFFE_BVLC": root, "GIVEN_PATH": json.dumps(given)})
    assert out["path"] == [first] + kept + out["own"]


@pytest.mark.parametrize("argv_code, argv_after, gpu_id", [
    ("del sys.argv", [""], 0),
    ("sys.argv = []", [], 0),
    ("sys.argv = ['host.py', '--gpu', '2']", ["host.py", "--gpu", "2"], 2),
], ids=["absent-created", "empty-kept", "kept-and-parsed"])
def test_load_sets_process_state(argv_code, argv_after, gpu_id):
    out = run_fresh(f"""
        import ctypes, json, os, sys
        {argv_code}
        import cls_pred

        class Config:
            def get_train_classes(self): return ["a"]
            def get_model_index(self): return 0
            def get_model_confidence(self): return {{}}

        p = cls_pred.cls_pred(Config(), None)
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print(json.dumps({{
            "argv": sys.argv, "gpu_id": p._args.gpu_id,
            "glog": os.environ["GLOG_minloglevel"], "glog_process": libc.getenv(b"GLOG_minloglevel").decode(),
            "caffe_home": cls_pred.caffe_home,
            "package": [callable(cls_pred.resize_image.resize), callable(cls_pred.split_image.split),
                        callable(cls_pred.crop_image.crop)],
            "outside": [m for m in ("caffe", "classifier") if m in sys.modules],
        }}))
    """, env={"CAFFE_BVLC": "/opt/caffe", "GLOG_minloglevel": "1"})
    assert out["argv"] == argv_after
    assert out["gpu_id"] == gpu_id
    assert out["glog"] == out["glog_process"] == "3"
    assert out["caffe_home"] == "/opt/caffe"
    assert out["package"] == [True, True, True]
    assert out["outside"] == []


def test_unset_caffe_bvlc_fails_the_import_and_changes_nothing():
    out = run_fresh("""
        import json, os, sys
        before = list(sys.path)
        try:
            import cls_pred
            error = None
        except ImportError as e:
            error = str(e)
        unchanged = sys.path == before and os.environ["GLOG_minloglevel"] == "1"
        os.environ["CAFFE_BVLC"] = "/opt/caffe"
        import cls_pred
        print(json.dumps({"error": error, "unchanged": unchanged, "then": cls_pred.caffe_home}))
    """, env={"GLOG_minloglevel": "1"}, unset=["CAFFE_BVLC"])
    assert "CAFFE_BVLC" in out["error"]
    assert out["unchanged"]
    assert out["then"] == "/opt/caffe"  # a later import, once it is set, works
