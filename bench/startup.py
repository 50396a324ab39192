"""Start-up of the tool: `cls_pred --help`, a one-image run of the CIFAR-10 quick net on engine native
(one worker), and `cls_pred report` on that run's result folder (its memory floor). Each is the
whole process, started RUNS times, timed from its start to its reaping, its peak memory the
kernel's account (wait4's ru_maxrss); the median is quoted, with the targets beside it. Replaces
the "## Start-up" section of bench/RESULTS.md.

usage: /usr/bin/python3 bench/startup.py TOOL [--runs N] [--shared DIR] [--no-results]"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import results_md

TARGETS = {"help": ("s", 0.020), "one_image": ("s", 0.040), "report": ("MB", 40.0)}


def measure(argv, runs):
    """Median wall seconds, peak MB and cpu seconds of `runs` runs of `argv` (after one not counted),
    and the fastest and slowest wall."""
    walls, peaks, cpus = [], [], []
    for i in range(runs + 1):
        t = time.perf_counter()
        p = subprocess.Popen([str(a) for a in argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"startup: {argv[1:3]} failed ({p.returncode}): {err}")
        if i:
            walls.append(wall)
            peaks.append(usage.ru_maxrss / 1024)
            cpus.append(usage.ru_utime + usage.ru_stime)
    return statistics.median(walls), statistics.median(peaks), statistics.median(cpus), min(walls), max(walls)


def loaded_count(argv, work):
    """Shared libraries the dynamic linker loaded into the process (LD_DEBUG=files)."""
    debug = work / "ld"
    shutil.rmtree(debug, ignore_errors=True)
    debug.mkdir()
    env = dict(os.environ, LD_DEBUG="files", LD_DEBUG_OUTPUT=str(debug / "ld"))
    subprocess.run([str(a) for a in argv], env=env, capture_output=True, check=True)
    names = set()
    for f in debug.iterdir():
        for line in f.read_text(errors="replace").splitlines():
            at = line.find("file=")
            if at != -1 and "[0];  " in line:
                names.add(Path(line[at + 5:].split()[0]).name)
    return len(names), sorted(n for n in names if n.startswith(("libopencv_imgcodecs", "libopencv_videoio",
                                                               "libopencv_highgui", "libgdal", "libQt5Core",
                                                               "libgstreamer", "libavcodec")))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("tool")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--shared", default=str(Path(__file__).resolve().parents[2] / "shared"))
    ap.add_argument("--no-results", action="store_true")
    a = ap.parse_args()
    tool, shared = Path(a.tool).resolve(), Path(a.shared)
    model = shared / "models" / "cifar10_quick"
    image = shared / "images" / "cifar10" / "airplane_0000.jpg"
    if not image.exists():
        sys.exit(f"startup: no shared images in {shared} (--shared DIR)")
    work = Path(tempfile.mkdtemp(prefix="cls_pred_startup_"))
    try:
        (work / "one").mkdir()
        shutil.copy(image, work / "one")
        config = work / "model.json"
        config.write_text(json.dumps({
            "labels": str(model / "labels.txt"), "thresholds": {}, "default_threshold": 0.0,
            "args": {"--def": str(model / "deploy.prototxt"), "--net": str(model / "cifar10_quick_iter_5000.caffemodel"),
                     "--mean": str(model / "mean.npy"), "--data_size": 32, "--force_cpu": 1},
            "input": {"channel_order": "RGB", "mean_mode": "pixel"}}))
        commands = {
            "help": [tool, "--help"],
            "one_image": [tool, "--model_config", config, "--img_dir", work / "one", "--pred_dir", work / "out",
                          "--engine", "native", "--jobs", "1", "--log_level", "error"],
            "report": [tool, "report", work / "out" / "one"],
        }
        rows = []
        load = os.getloadavg()[0]
        for name, argv in commands.items():
            wall, peak, cpu, lo, hi = measure(argv, a.runs)
            count, heavy = loaded_count(argv, work)
            unit, target = TARGETS[name]
            value = wall if unit == "s" else peak
            met = "met" if value <= target else "NOT MET"
            shown = f"{target * 1000:.0f} ms" if unit == "s" else f"{target:.0f} MB"
            rows.append(f"| {name} | {wall * 1000:.1f} ({lo * 1000:.1f}-{hi * 1000:.1f}) | {cpu * 1000:.0f} | {peak:.1f} | {count} | "
                        f"{', '.join(h.split('.so')[0] for h in heavy) or 'none'} | {shown}: {met} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    md = "\n".join([
        "## Start-up",
        "",
        f"`bench/startup.py`: each command as a whole process, median of {a.runs} runs (min-max), cpu (user + system)",
        "and peak memory the kernel's (ru_utime, ru_stime, ru_maxrss); on a busy machine wall grows and cpu stays;",
        "libraries as the dynamic linker loaded them (LD_DEBUG=files), the heavy ones named.",
        "The one-image run: CIFAR-10 quick on engine native, one worker; report: on that run's result folder.",
        f"Load average when it started: {load:.1f} on {os.cpu_count()} processors.",
        "",
        "| command | wall ms | cpu ms | peak MB | libraries | heavy ones loaded | target |",
        "|---|---|---|---|---|---|---|",
        *rows,
        ""])
    print(md)
    if not a.no_results:
        results_md.put_section("Start-up", md)


if __name__ == "__main__":
    main()
