"""The tool at scale: a run (four shards, one after another, as a cluster would run them), merge,
eval, tune and report over folders of 10,000, 100,000 and 1,000,000 images (symlinks to the shared
CIFAR-10 JPEGs, made here), with the tiny network on the CPU. Prints wall time per image and peak
RSS of each command, the report page's load time in headless Chromium, and writes the table into
the "## Scale" section of bench/RESULTS.md.

usage: /usr/bin/python3 bench/scale.py TOOL [--sizes 10000,100000,1000000] [--work DIR] [--shared DIR]
       [--no-results]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import results_md

SHARDS = 4
STEPS = ["run", "merge", "eval", "tune", "report"]
BOUND_BASE_MB, BOUND_PER_ROW_B, RUN_BOUND_MB = 64, 64, 150


def run_measured(*args):
    """Wall seconds and peak RSS (MB) of one command (stderr to $CLS_PRED_SCALE_LOG); its failure ends the bench.

    The peak is GNU time's: a child forked from this process keeps the larger of its resident size
    before exec (this whole Python process) and after, so ru_maxrss read here would count the
    bench's own memory; time is a small C program, whose child is the command alone."""
    with tempfile.NamedTemporaryFile("r", prefix="cls_pred_scale_rss_") as rss:
        t = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            log = os.open(os.environ.get("CLS_PRED_SCALE_LOG", os.devnull), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
            os.dup2(devnull, 1)
            os.dup2(log, 2)
            try:
                os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", rss.name] + [str(a) for a in args])
            finally:
                os._exit(127)
        _, status, _ = os.wait4(pid, 0)
        seconds = time.perf_counter() - t
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(map(str, args[:3]))} failed with status {os.waitstatus_to_exitcode(status)}")
        return seconds, int(rss.read().split()[-1]) / 1024


def make_folder(images, labels_file, shared_images, n):
    """n symlinks img_NNNNNNN.jpg to the CIFAR-10 files in turn, and their labels."""
    sources = sorted(p for p in shared_images.iterdir() if p.suffix == ".jpg")
    truth = {}
    with open(shared_images / "labels.csv") as f:
        next(f)
        for line in f:
            name, label = line.rstrip("\n").split(",", 1)
            truth[name] = label
    images.mkdir(parents=True)
    with open(labels_file, "w") as out:
        out.write("file,label\n")
        for i in range(n):
            src = sources[i % len(sources)]
            name = f"img_{i:07d}.jpg"
            os.symlink(src, images / name)
            out.write(f"{name},{truth[src.name]}\n")


def one_size(tool, shared, work, n, page_loads):
    case = work / f"n{n}"
    images, labels = case / "images", case / "labels.csv"
    make_folder(images, labels, shared / "images" / "cifar10", n)
    model = shared / "models" / "cifar10_quick_bgr"
    config = case / "model.json"
    config.write_text(json.dumps({
        "labels": str(model / "labels.txt"), "default_threshold": 0.0,
        "args": {"--def": str(model / "deploy.prototxt"), "--net": str(model / "cifar10_quick_bgr.caffemodel"),
                 "--mean": str(model / "mean.npy"), "--data_size": 32, "--force_cpu": 1}}))
    out = case / "out" / "images"
    row = {}
    seconds, peak = 0.0, 0.0
    for i in range(SHARDS):
        s, p = run_measured(tool, "--model_config", config, "--img_dir", images, "--pred_dir", case / "out",
                            "--log_level", "error", "--shard", f"{i}/{SHARDS}")
        seconds, peak = seconds + s, max(peak, p)
    row["run"] = (seconds, peak)
    row["merge"] = run_measured(tool, "merge", out)
    row["eval"] = run_measured(tool, "eval", out, "--labels", labels)
    row["tune"] = run_measured(tool, "tune", out, "--labels", labels, "--model_config", config, "--precision", "0.9",
                               "--out", case / "tuned.json")
    row["report"] = run_measured(tool, "report", out, "--labels", labels, "--img_dir", images)
    folders = [d for d in os.scandir(out / "thumbs") if d.is_dir()]
    counts = [sum(1 for _ in os.scandir(d.path)) for d in folders]
    thumbs, most = sum(counts), max(counts, default=0)
    data_mb = (out / "report_data.js").stat().st_size / 1e6
    folder_data_mb = sum(f.stat().st_size for f in (out / "report_data").glob("*.js")) / 1e6
    load = None
    if page_loads:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from report_load import load_times
        for attempt in range(2):  # a browser starved by a loaded machine may miss its deadline once
            try:
                load = load_times(out / "report.html", page_loads)
                break
            except Exception as e:  # noqa: BLE001 - selenium's timeouts have no common base worth naming
                print(f"scale: page load of {n:,} failed ({type(e).__name__}), attempt {attempt + 1}", file=sys.stderr)
    subprocess.run(["rm", "-rf", "--", str(case)], check=True)  # far faster than rmtree over a million files
    return row, {"thumbs": thumbs, "folders": len(folders), "most": most, "data_mb": data_mb,
                 "folder_data_mb": folder_data_mb, "load": load}


def table(sizes, rows, pages):
    md = ["## Scale", "",
          f"`bench/scale.py` (`make bench`): the tiny network (cifar10_quick_bgr, CPU) over N symlinks to the "
          f"1000 shared CIFAR-10 JPEGs; the run in {SHARDS} shards one after another (`--shard I/{SHARDS}`, all "
          "cores each; time summed, peak the largest), then `merge`, `eval --labels`, `tune --precision 0.9` and "
          "`report --labels --img_dir` of the merged folder. Wall time per image (us) and peak RSS (MB, "
          "GNU time's maximum resident set size) of each command.", ""]
    head = "| step | " + " | ".join(f"{n:,} us/img | {n:,} MB" for n in sizes) + " |"
    md += [head, "|" + "---|" * (1 + 2 * len(sizes))]
    for step in STEPS:
        cells = []
        for n in sizes:
            s, p = rows[n][step]
            cells.append(f"{1e6 * s / n:.1f} | {p:.1f}")
        md.append(f"| {step} | " + " | ".join(cells) + " |")
    md += ["", "| N | thumbnails | sub-folders | most in one | data file (MB) | per-folder data (MB, all) | "
           "page DOM ready (ms) | page script done (ms) | gallery shown (ms) |",
           "|---|---|---|---|---|---|---|---|---|"]
    for n in sizes:
        p = pages[n]
        dom, _, ready, gallery = p["load"] or (None, None, None, None)
        fmt = lambda v: "-" if v is None else f"{v:.0f}"
        md.append(f"| {n:,} | {p['thumbs']:,} | {p['folders']:,} | {p['most']:,} | {p['data_mb']:.1f} | "
                  f"{p['folder_data_mb']:.1f} | {fmt(dom)} | {fmt(ready)} | {fmt(gallery)} |")
    md += ["", "Targets:", ""]
    first, last = sizes[0], sizes[-1]
    for step in STEPS:
        a = rows[first][step][0] / first
        b = rows[last][step][0] / last
        change = b / a - 1
        md.append(f"- {step}: time per image {last:,} against {first:,}: {change:+.1%} (within 15 %: "
                  f"{'yes' if abs(change) <= 0.15 else 'NO'})")
    if last != first:
        # t = fixed + n x per row through the two ends: what start-up weighs against the rows.
        md += ["", f"Fixed start-up against work per row (a line through the {first:,} and {last:,} times):", ""]
        for step in STEPS:
            per_row = (rows[last][step][0] - rows[first][step][0]) / (last - first)
            fixed = rows[first][step][0] - per_row * first
            md.append(f"- {step}: {fixed:.2f} s fixed + {1e6 * per_row:.1f} us a row")
        md += [""]
    for step in STEPS[1:]:
        for n in sizes:
            bound = BOUND_BASE_MB + BOUND_PER_ROW_B * n / 2**20
            p = rows[n][step][1]
            md.append(f"- {step}, {n:,}: peak {p:.1f} MB, bound 64 MB + 64 B a row = {bound:.1f} MB: "
                      f"{'yes' if p <= bound else 'NO'}")
    for n in sizes:
        p = rows[n]["run"][1]
        md.append(f"- run, {n:,}: peak {p:.1f} MB within {RUN_BOUND_MB} MB: {'yes' if p <= RUN_BOUND_MB else 'NO'}")
    for n in sizes:
        load = pages[n]["load"] or (None, None, None, None)
        shown = max((v for v in (load[2], load[3]) if v is not None), default=None)
        if shown is not None:
            md.append(f"- page of {n:,}: script done and gallery shown at {shown:.0f} ms, under 3 s: "
                      f"{'yes' if shown < 3000 else 'NO'}")
    return "\n".join(md) + "\n"


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("tool")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--work")
    ap.add_argument("--shared")
    ap.add_argument("--page-loads", type=int, default=3)
    ap.add_argument("--no-results", action="store_true", help="print the table only")
    a = ap.parse_args()
    tool = Path(a.tool).resolve()
    sizes = [int(s) for s in a.sizes.split(",")]
    candidates = [Path(a.shared)] if a.shared else [Path(__file__).resolve().parents[2] / "shared", Path("/work/shared")]
    shared = next((c for c in candidates if (c / "models").is_dir()), candidates[0])
    work = Path(a.work) if a.work else Path(tempfile.mkdtemp(prefix="cls_pred_scale_"))
    work.mkdir(parents=True, exist_ok=True)
    free_gb = shutil.disk_usage(work).free / 1e9
    # About 5 KB a image at most: results, reports, symlinks and a thumbnail.
    need_gb = max(sizes) * 5e3 / 1e9 * 2
    if free_gb < need_gb:
        sys.exit(f"{work}: {free_gb:.1f} GB free, the largest case needs about {need_gb:.1f} GB")
    rows, pages = {}, {}
    try:
        for n in sizes:
            t = time.perf_counter()
            rows[n], pages[n] = one_size(tool, shared, work, n, a.page_loads)
            steps = ", ".join(f"{k} {1e6 * v[0] / n:.1f} us/img {v[1]:.1f} MB" for k, v in rows[n].items())
            print(f"scale: {n:,} images done in {time.perf_counter() - t:.0f} s: {steps}; page {pages[n]}", file=sys.stderr)
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
    md = table(sizes, rows, pages)
    print(md)
    if not a.no_results:
        results_md.put_section("Scale", md)


if __name__ == "__main__":
    main()
