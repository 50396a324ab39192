"""Load time of the report page in headless Chromium: a real run over the 1,000 CIFAR-10 images,
and 100,000 generated rows of results.csv (with labels, thumbnails hard-linked from a few
generated ones). Prints the navigation timing of each page, median of a few loads.

usage: /usr/bin/python3 bench/report_load.py TOOL [WORK_DIR] [SHARED_DIR]"""
import csv
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np

LOADS = 5
CLASSES = ["airplane", "automobile", "bird", "cat", "deer", "dog", "frog", "horse", "ship", "truck"]


def run(*args):
    t = time.perf_counter()
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{args[:2]} failed: {done.stderr}")
    return time.perf_counter() - t, done.stdout


def real_run(tool, shared, work):
    model, images = shared / "models" / "cifar10_quick_bgr", shared / "images" / "cifar10"
    config = work / "model.json"
    config.write_text(json.dumps({
        "labels": str(model / "labels.txt"), "default_threshold": 0.0,
        "args": {"--def": str(model / "deploy.prototxt"), "--net": str(model / "cifar10_quick_bgr.caffemodel"),
                 "--mean": str(model / "mean.npy"), "--data_size": 32, "--force_cpu": 1}}))
    run(tool, "--model_config", config, "--img_dir", images, "--pred_dir", work, "--log_level", "error")
    out = work / images.name
    run(tool, "eval", out, "--labels", images / "labels.csv")
    seconds, _ = run(tool, "report", out, "--labels", images / "labels.csv", "--img_dir", images)
    return out, seconds


def generated(tool, work, n, k=5):
    """n rows in the format of results.csv, one in 200 failed, labels right about 3 times in 4."""
    out = work / f"generated_{n}"
    thumbs = out / "thumbs"
    thumbs.mkdir(parents=True)
    rng = random.Random(7)
    seeds = []
    for j in range(10):
        path = thumbs / f"seed_{j}.jpg"
        cv2.imwrite(str(path), cv2.resize(np.uint8(np.random.default_rng(j).integers(0, 255, (32, 32, 3))),
                                          (160, 160), interpolation=cv2.INTER_NEAREST))
        seeds.append(path)
    header = ["name", "status", "result", "class", "confidence"]
    for i in range(1, k + 1):
        header += [f"top{i}_class", f"top{i}_prob"]
    header += ["pieces", "votes", "time_pred"]
    with open(out / "results.csv", "w", newline="") as f, open(out / "labels.csv", "w", newline="") as g:
        rows, labels = csv.writer(f, lineterminator="\n"), csv.writer(g, lineterminator="\n")
        rows.writerow(header)
        labels.writerow(["file", "label"])
        for i in range(n):
            name = f"img_{i:06d}.jpg"
            truth = CLASSES[i % 10]
            labels.writerow([name, truth])
            if i % 200 == 199:
                rows.writerow([name, "failed: unreadable image"] + [""] * (len(header) - 2))
                continue
            p = [rng.random() ** 4 for _ in CLASSES]
            if rng.random() < 0.75:
                p[i % 10] += 1.5
            total = sum(p)
            order = sorted(range(10), key=lambda j: -p[j])[:k]
            top = [(CLASSES[j], p[j] / total) for j in order]
            verdict = top[0][1] >= 0.2
            row = [name, "ok", "Found" if verdict else "None", top[0][0] if verdict else "",
                   repr(top[0][1]) if verdict else ""]
            for c, q in top:
                row += [c, repr(q)]
            rows.writerow(row + ["1", "1", "0.001000"])
            folder = thumbs / f"{i // 1000:04d}"  # the report's layout: a sub-folder per 1000 rows
            folder.mkdir(exist_ok=True)
            os.link(seeds[i % 10], folder / name)
    run(tool, "eval", out, "--labels", out / "labels.csv")
    seconds, _ = run(tool, "report", out, "--labels", out / "labels.csv")
    return out, seconds


def load_times(page, loads=LOADS):
    """Median of `loads` loads of `page`: DOM ready, load event, the page's script done and its
    gallery's first page shown (ms from navigation start)."""
    from selenium import webdriver

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
    import headless_chromium

    binary, driver = headless_chromium.binaries()
    if not binary or not driver:
        sys.exit("report_load: no chromium or chromedriver (set CLS_PRED_CHROMIUM, CLS_PRED_CHROMEDRIVER)")
    user_dir = tempfile.mkdtemp(prefix="cls_pred_bench_chromium_")
    server, port = headless_chromium.start_chromedriver(driver, user_dir)
    times = []
    try:
        if port is None:
            sys.exit(f"report_load: chromedriver did not start: {(Path(user_dir) / 'chromedriver.out').read_text()}")
        browser = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                   options=headless_chromium.options(binary, user_dir, "1280,1600"))
        try:
            for _ in range(loads):
                browser.get("about:blank")
                browser.get(page.as_uri())
                times.append(browser.execute_script(
                    "const t = performance.getEntriesByType('navigation')[0];"
                    "return [t.domContentLoadedEventEnd, t.loadEventEnd, window.CLS_PRED_READY,"
                    " window.CLS_PRED_GALLERY_READY];"))
        finally:
            browser.quit()
    finally:
        headless_chromium.stop(server)
        shutil.rmtree(user_dir, ignore_errors=True)
    return [statistics.median(t[i] for t in times) if all(t[i] is not None for t in times) else None
            for i in range(4)]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = Path(sys.argv[1]).resolve()
    work = Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="cls_pred_report_bench_"))
    # The shared models and images: as the build finds them, beside the project or in /work.
    candidates = [Path(sys.argv[3])] if len(sys.argv) > 3 else [Path(__file__).resolve().parents[2] / "shared",
                                                                  Path("/work/shared")]
    shared = next((c for c in candidates if (c / "models").is_dir()), candidates[0])
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    pages = [("1,000 images (real run, CIFAR-10 quick)", *real_run(tool, shared, work)),
             ("100,000 images (generated results.csv)", *generated(tool, work, 100_000))]
    print(f"report page load, headless Chromium, median of {LOADS} loads (ms from navigation start)")
    print(f"{'page':42} {'report (s)':>10} {'data (MB)':>9} {'DOM ready':>9} {'load':>7} {'script done':>11} "
          f"{'gallery':>7}")
    for name, out, seconds in pages:
        dom, load, ready, gallery = load_times(out / "report.html")
        size = (out / "report_data.js").stat().st_size / 1e6
        print(f"{name:42} {seconds:10.2f} {size:9.2f} {dom:9.0f} {load:7.0f} {ready:11.0f} {gallery:7.0f}")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
