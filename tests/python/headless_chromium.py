"""Headless Chromium under Selenium for the page tests and the page bench: chromedriver on a port
it binds itself (--port=0), so that suites running at the same moment never race for one."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path


def binaries():
    """(chromium, chromedriver) from CLS_PRED_CHROMIUM / CLS_PRED_CHROMEDRIVER or PATH; None where missing."""
    binary = os.environ.get("CLS_PRED_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("CLS_PRED_CHROMEDRIVER") or shutil.which("chromedriver")
    return binary, driver


def options(binary, user_dir, window="1280,2000"):
    from selenium import webdriver

    o = webdriver.ChromeOptions()
    o.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={user_dir}",
                 f"--window-size={window}"):
        o.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return o


def start_chromedriver(driver, user_dir):
    """chromedriver on the port it names in its output: (process, port), port None when it failed
    (its output is in user_dir/chromedriver.out)."""
    out = Path(user_dir) / "chromedriver.out"
    with out.open("w") as log:
        server = subprocess.Popen([driver, "--port=0"], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 20
    while time.time() < deadline and server.poll() is None:
        found = re.search(r"started successfully on port (\d+)", out.read_text())
        if found:
            return server, int(found.group(1))
        time.sleep(0.05)
    return server, None


def stop(server):
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait(10)
