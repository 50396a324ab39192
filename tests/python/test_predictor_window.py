"""_show_img from Python under Xvfb. The window waits for a key on one thread while the main
thread finds it and presses Escape: that works only because the GIL is released while it waits."""
import os
import select
import shutil
import subprocess
import time

import pytest

from conftest import run_fresh, skip_without_peer


@pytest.fixture
def display():
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            skip_without_peer(f"{tool} is not installed (scripts/install-deps installs it)")
    # The server takes a free display number itself and writes it to the pipe, so suites running
    # at the same moment never race for one.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n") and select.select([read_end], [], [], 20)[0]:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        server.kill()
        server.wait(10)
        pytest.fail("Xvfb did not start")
    number = number.decode().strip()
    name = f":{number}"
    env = dict(os.environ, DISPLAY=name)
    deadline = time.time() + 20
    while subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True).returncode != 0:
        assert time.time() < deadline and server.poll() is None, "Xvfb did not start"
        time.sleep(0.05)
    yield name
    server.terminate()
    server.wait(10)


def test_show_img_waits_for_a_key_without_holding_the_gil(display):
    out = run_fresh("""
        import json, subprocess, threading, time
        import numpy as np
        import cls_pred

        class Config:
            def get_train_classes(self): return ["a"]
            def get_model_index(self): return 0
            def get_model_confidence(self): return {}

        p = cls_pred.cls_pred(Config(), [])
        shown = threading.Thread(target=p._show_img, args=(np.full((48, 64, 3), 200, np.uint8), "first"))
        shown.start()
        window, deadline = "", time.time() + 30
        while not window and time.time() < deadline:
            window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Example$"],
                                    capture_output=True, text=True).stdout.split("\\n")[0]
            time.sleep(0.05)
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Escape"], check=True)
        shown.join(30)
        print(json.dumps({"window": bool(window), "returned": not shown.is_alive()}))
    """, env={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
    assert out == {"window": True, "returned": True}
