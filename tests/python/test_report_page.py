"""The report page of a real run (CIFAR-10 quick on the shared CIFAR-10 images with their labels),
opened headless in Chromium through Selenium: what it shows must equal results.csv and eval.json.
CTest runs this file on its own; it ends with status 77 (skipped) only when no browser can start, and
then with status 1 where every test peer must be there (CLS_PRED_REQUIRE_PEERS=1)."""
import contextlib
import csv
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import headless_chromium
from conftest import CIFAR_IMAGES, MODEL, PEERS_REQUIRED

TOOL = os.environ.get("CLS_PRED_TOOL", "")
SKIP = 77  # CTest's SKIP_RETURN_CODE for this file


def no_browser(reason):
    """The end of this file's run: skipped (77), or failed where peers are required."""
    if PEERS_REQUIRED:
        pytest.exit(f"failed: a test peer is missing and CLS_PRED_REQUIRE_PEERS=1: {reason}", returncode=1)
    pytest.exit(f"skipped: {reason}", returncode=SKIP)


def tool(*args):
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write_config(top):
    config = top / "model.json"
    config.write_text(json.dumps({
        "labels": str(MODEL / "labels.txt"), "default_threshold": 0.0,
        "args": {"--def": str(MODEL / "deploy.prototxt"), "--net": str(MODEL / "cifar10_quick_bgr.caffemodel"),
                 "--mean": str(MODEL / "mean.npy"), "--data_size": 32, "--force_cpu": 1}}))
    return config


@pytest.fixture(scope="module")
def result_dir(tmp_path_factory):
    if not MODEL.is_dir():
        pytest.skip(f"no shared model at {MODEL}")
    assert TOOL and Path(TOOL).is_file(), "CLS_PRED_TOOL must name the built cls_pred tool"
    top = tmp_path_factory.mktemp("report")
    config = write_config(top)
    tool("--model_config", config, "--img_dir", CIFAR_IMAGES, "--pred_dir", top, "--report", "--log_level", "error")
    out = top / CIFAR_IMAGES.name
    first = (out / "report_data.js").read_text()
    assert '"labels":null' in first and (out / "report.html").is_file()  # the run's own page, no labels
    labels = CIFAR_IMAGES / "labels.csv"
    tool("eval", out, "--labels", labels)
    printed = tool("report", out, "--labels", labels)
    assert "report of 1000 files (0 failed, 1000 thumbnails, with eval's figures" in printed
    return out


@pytest.fixture(scope="module")
def rows(result_dir):
    with open(result_dir / "results.csv", newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def labels():
    with open(CIFAR_IMAGES / "labels.csv", newline="") as f:
        return {r["file"]: r["label"] for r in csv.DictReader(f)}


@pytest.fixture(scope="module")
def eval_json(result_dir):
    return json.loads((result_dir / "eval.json").read_text())


def start_chromium(user_dir):
    """A headless Chromium under Selenium, or the end of this file's run with status 77."""
    try:
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
    except ImportError as e:
        no_browser(f"Selenium is not installed (python3-selenium): {e}")
    binary, driver = headless_chromium.binaries()
    if not binary or not driver:
        no_browser("no chromium or chromedriver on PATH (set CLS_PRED_CHROMIUM, CLS_PRED_CHROMEDRIVER)")
    options = headless_chromium.options(binary, user_dir)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    server, port = headless_chromium.start_chromedriver(driver, user_dir)
    if port is None:
        server.kill()
        server.wait(10)
        no_browser(f"chromedriver did not start: {(Path(user_dir) / 'chromedriver.out').read_text()}")
    try:
        return webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options), server
    except WebDriverException as e:
        server.kill()
        server.wait(10)
        no_browser(f"the browser cannot start: {e.msg}")


@pytest.fixture(scope="module")
def page(result_dir):
    user_dir = tempfile.mkdtemp(prefix="cls_pred_chromium_")
    browser, server = start_chromium(user_dir)
    try:
        browser.get((result_dir / "report.html").as_uri())
        assert browser.execute_script("return window.CLS_PRED_READY") is not None, "the page's script did not finish"
        yield browser
    finally:
        browser.quit()
        headless_chromium.stop(server)
        shutil.rmtree(user_dir, ignore_errors=True)


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


def figure(page, id_):
    e = page.find_element("id", id_)
    return e.text, e.get_attribute("data-value")


def gallery_names(page):
    return page.execute_script(
        "return Array.from(document.querySelectorAll('#gallery-grid .card')).map(c => c.dataset.name)")


def test_page_loads_without_console_errors(page):
    assert console_errors(page) == []


def test_counts_equal_results_csv(page, rows):
    ok = [r for r in rows if r["status"] == "ok"]
    with_verdict = [r for r in ok if r["class"]]
    for id_, expected in (("count-rows", len(rows)), ("count-ok", len(ok)), ("count-failed", len(rows) - len(ok)),
                          ("count-verdict", len(with_verdict)), ("count-none", len(ok) - len(with_verdict))):
        assert figure(page, id_) == (str(expected), str(expected)), id_
    per_class = {}
    for r in with_verdict:
        per_class[r["class"]] = per_class.get(r["class"], 0) + 1
    bars = page.execute_script("return Array.from(document.querySelectorAll('#verdict-chart .bar'))"
                               ".map(b => [b.dataset.class, Number(b.dataset.count)])")
    assert dict(bars) == per_class


def test_accuracy_and_class_table_equal_eval_json(page, eval_json):
    assert eval_json["top1_accuracy"] == 0.735  # the model's measured figure on these images
    for id_, key in (("top1-accuracy", "top1_accuracy"), ("topk-accuracy", "topk_accuracy"), ("coverage", "coverage"),
                     ("top1-accuracy-with-verdict", "top1_accuracy_with_verdict"),
                     ("topk-accuracy-with-verdict", "topk_accuracy_with_verdict")):
        text, value = figure(page, id_)
        assert float(value) == eval_json[key], id_
        assert text == f"{100 * eval_json[key]:.2f} %", id_
    assert figure(page, "evaluated")[1] == str(eval_json["evaluated"])
    shown = page.execute_script(
        "return Array.from(document.querySelectorAll('#class-table tr[data-class]'))"
        ".map(r => Array.from(r.cells).map(c => c.textContent))")
    expected = [[c["class"], f"{c['precision']:.3f}", f"{c['recall']:.3f}", f"{c['f1']:.3f}", str(c["support"])]
                for c in eval_json["classes"]]
    assert shown == expected


def cell_images(rows, labels, true, predicted):
    return [r["name"] for r in rows if r["status"] == "ok" and labels.get(r["name"]) == true
            and (r["class"] or "None") == predicted]


@pytest.mark.parametrize("true,predicted", [("cat", "dog"), ("dog", "cat"), ("truck", "truck"), ("airplane", "frog")])
def test_a_confusion_cell_shows_exactly_its_images(page, rows, labels, eval_json, true, predicted):
    c = eval_json["confusion"]
    count = c["matrix"][c["true"].index(true)][c["predicted"].index(predicted)]
    expected = cell_images(rows, labels, true, predicted)
    assert len(expected) == count  # the join the page makes agrees with eval's matrix
    cell = page.find_element("css selector", f'#confusion-table td[data-true="{true}"][data-pred="{predicted}"]')
    assert cell.get_attribute("data-count") == str(count)
    cell.click()
    assert gallery_names(page) == expected  # in input order, all on the first page
    assert page.find_element("id", "gallery-count").get_attribute("data-total") == str(count)
    mistakes = page.execute_script("return document.querySelectorAll('#gallery-grid .card.mistake').length")
    assert mistakes == (0 if true == predicted else count)
    page.find_element("css selector", "#cell-filter button").click()  # back to every image
    assert page.find_element("id", "gallery-count").get_attribute("data-total") == str(len(rows))


def test_sorting_by_confidence_puts_the_least_sure_first(page, rows):
    from selenium.webdriver.support.ui import Select

    Select(page.find_element("id", "sort")).select_by_value("least")
    ok = sorted((float(r["confidence"] or r["top1_prob"]), i, r["name"]) for i, r in enumerate(rows)
                if r["status"] == "ok")
    shown = gallery_names(page)
    assert shown == [name for _, _, name in ok[:len(shown)]] and len(shown) == 120
    Select(page.find_element("id", "sort")).select_by_value("input")


def test_thumbnails_load(page):
    page.execute_script("document.getElementById('gallery').scrollIntoView()")
    from selenium.webdriver.support.ui import WebDriverWait

    loaded = ("return Array.from(document.querySelectorAll('#gallery-grid img')).slice(0, 12)"
              ".map(i => i.complete ? i.naturalWidth : -1)")
    WebDriverWait(page, 20).until(lambda p: all(w >= 0 for w in p.execute_script(loaded)))
    # The files are the 32 x 32 pictures as they are; the page shows them five times enlarged, sharp.
    assert page.execute_script(loaded) == [32] * 12
    shown = page.execute_script("return Array.from(document.querySelectorAll('#gallery-grid img')).slice(0, 12)"
                                ".map(i => [i.width, i.height, getComputedStyle(i).imageRendering, i.getAttribute('src')])")
    assert all(s[:3] == [160, 160, "pixelated"] and s[3].startswith("thumbs/0000/") for s in shown), shown
    lazy = page.execute_script("return Array.from(document.querySelectorAll('#gallery-grid img')).every(i => i.loading === 'lazy')")
    assert lazy


def test_thumbnails_never_larger_than_their_image_in_folders_by_row(result_dir, rows):
    folders = sorted(p for p in (result_dir / "thumbs").iterdir())
    assert [p.name for p in folders] == ["0000"]  # rows 0 to 999
    files = list(folders[0].iterdir())
    assert len(files) == len(rows) == 1000
    import cv2
    assert {cv2.imread(str(f)).shape[:2] for f in files[:50]} == {(32, 32)}


def test_gallery_is_paged(page, rows):
    page.execute_script("document.getElementById('gallery').scrollIntoView()")
    assert gallery_names(page) == [r["name"] for r in rows[:120]]
    assert "page 1 of 9" in page.find_element("css selector", "#gallery .pager").text
    page.find_element("css selector", "#gallery .pager .next").click()
    assert gallery_names(page) == [r["name"] for r in rows[120:240]]
    assert "page 2 of 9" in page.find_element("css selector", "#gallery .pager").text
    page.find_element("css selector", "#gallery .pager .prev").click()
    assert gallery_names(page) == [r["name"] for r in rows[:120]]


def test_screenshot_and_no_errors_after_every_interaction(page, tmp_path):
    page.execute_script("window.scrollTo(0, 0)")
    shot = Path(os.environ.get("CLS_PRED_REPORT_SCREENSHOT") or tmp_path / "report.png")
    assert page.save_screenshot(str(shot))
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert console_errors(page) == []


@contextlib.contextmanager
def opened(page_path):
    """A browser of its own on `page_path`, once the page's script and its gallery's first page are done."""
    from selenium.webdriver.support.ui import WebDriverWait

    user_dir = tempfile.mkdtemp(prefix="cls_pred_chromium_")
    browser, server = start_chromium(user_dir)
    try:
        browser.get(page_path.as_uri())
        WebDriverWait(browser, 30).until(lambda b: b.execute_script("return window.CLS_PRED_GALLERY_READY") is not None)
        yield browser
    finally:
        browser.quit()
        headless_chromium.stop(server)
        shutil.rmtree(user_dir, ignore_errors=True)


def wait_for(browser, what, seconds=20):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(browser, seconds).until(lambda b: what())


HEADER = ["name", "status", "result", "class", "confidence", "top1_class", "top1_prob", "top2_class", "top2_prob",
          "pieces", "votes", "time_pred"]


@pytest.fixture(scope="module")
def many_rows(tmp_path_factory):
    """2,500 rows over three data files, written from the last name to the first (a list's order)."""
    out = tmp_path_factory.mktemp("many") / "out"
    out.mkdir()
    names = [f"z_{i:04d}.jpg" for i in range(2500)][::-1]
    with open(out / "results.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(HEADER)
        for k, name in enumerate(names):
            if k % 9 == 4:
                w.writerow([name, "failed: unreadable image"] + [""] * 10)
            else:
                c = ["cat", "dog", "ship"][k % 3]
                w.writerow([name, "ok", "Found", c, f"0.{k % 97 + 1:02d}", c, f"0.{k % 97 + 1:02d}", "frog", "0.01", 1, 1,
                            "0.001"])
    tool("report", out)
    return out, names


def test_a_page_over_several_data_files_pages_sorts_and_counts_every_row(many_rows):
    from selenium.webdriver.support.ui import Select

    out, names = many_rows
    ok = [n for k, n in enumerate(names) if k % 9 != 4]
    assert sorted(p.name for p in (out / "report_data").iterdir()) == ["0000.js", "0001.js", "0002.js"]
    with opened(out / "report.html") as page:
        assert console_errors(page) == []
        assert figure(page, "count-rows") == ("2500", "2500")
        assert figure(page, "count-failed") == (str(len(names) - len(ok)),) * 2
        assert page.execute_script("return document.querySelectorAll('#failed-table tr').length") == len(names) - len(ok) + 1
        assert gallery_names(page) == ok[:120]
        Select(page.find_element("id", "page-size")).select_by_value("480")
        page.find_element("css selector", "#gallery .pager .next").click()
        page.find_element("css selector", "#gallery .pager .next").click()
        # Page 3 holds rows of the first and the second data file.
        wait_for(page, lambda: gallery_names(page) == ok[960:1440])
        Select(page.find_element("id", "sort")).select_by_value("name")
        wait_for(page, lambda: gallery_names(page) == sorted(ok)[:480])
        page.find_element("css selector", "#gallery .pager .next").click()
        wait_for(page, lambda: gallery_names(page) == sorted(ok)[480:960])
        assert console_errors(page) == []


@pytest.fixture(scope="module")
def video_run(tmp_path_factory):
    """A run over two videos the test writes from CIFAR-10 pictures (MJPG in .avi, 10 frames a
    second): a whole one, and one cut in half whose later frames fail; every second frame taken."""
    if not MODEL.is_dir():
        pytest.skip(f"no shared model at {MODEL}")
    import cv2

    top = tmp_path_factory.mktemp("video_report")
    clips = top / "clips"
    clips.mkdir()
    sources = sorted(p for p in CIFAR_IMAGES.iterdir() if p.suffix == ".jpg")[::50][:20]
    frames = [cv2.resize(cv2.imread(str(p)), None, fx=4, fy=4, interpolation=cv2.INTER_NEAREST) for p in sources]

    def write(path):
        w = cv2.VideoWriter(str(path), cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*"MJPG"), 10, (128, 128))
        assert w.isOpened(), path
        w.set(cv2.VIDEOWRITER_PROP_QUALITY, 100)
        for f in frames:
            w.write(f)
        w.release()

    write(clips / "clip.avi")
    write(top / "whole.avi")
    whole = (top / "whole.avi").read_bytes()
    (clips / "cut.avi").write_bytes(whole[:len(whole) // 2])
    tool("--model_config", write_config(top), "--img_dir", clips, "--pred_dir", top / "out", "--video_ext", "avi",
         "--frame_step", "2", "--report", "--log_level", "error")
    out = top / "out" / "clips"
    with open(out / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return out, rows


def test_each_video_shows_its_verdicts_as_a_strip_of_one_mark_per_frame_in_order(video_run, tmp_path):
    out, rows = video_run
    with opened(out / "report.html") as page:
        assert console_errors(page) == []
        shown = page.execute_script(
            "return Array.from(document.querySelectorAll('details.video')).map(v => [v.dataset.video,"
            " Array.from(v.querySelectorAll('rect.mark')).map(m => [Number(m.dataset.frame), Number(m.dataset.row),"
            " m.classList.contains('failed'), m.style.fill, Number(m.getAttribute('x'))])])")
        assert [v for v, _ in shown] == ["clip.avi", "cut.avi"]
        for video, marks in shown:
            own = [(i, r) for i, r in enumerate(rows) if r["name"].startswith(video + "#")]
            assert len(marks) == len(own) == 10  # frames 0, 2, ..., 18
            assert [m[0] for m in marks] == list(range(0, 20, 2))
            assert [m[1] for m in marks] == [i for i, _ in own]
            assert [m[2] for m in marks] == [r["status"] != "ok" for _, r in own]
            assert [m[4] for m in marks] == sorted(m[4] for m in marks)  # along the time axis
            # One colour per verdict: the same class the same colour, two classes two colours.
            colour = {}
            for m, (_, r) in zip(marks, own):
                key = r["class"] or ("None" if r["status"] == "ok" else "failed")
                assert colour.setdefault(key, m[3]) == m[3]
            assert len(set(colour.values())) == len(colour)
        assert any(m[2] for m in shown[1][1]) and not all(m[2] for m in shown[1][1])  # the cut one: some failed
        assert not any(m[2] for m in shown[0][1])

        # A click on a mark shows that frame, with its thumbnail taken from the video.
        marks = page.find_elements("css selector", 'details.video[data-video="clip.avi"] rect.mark')
        page.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", marks[3])
        frame = 'details.video[data-video="clip.avi"] .frame .card'
        wait_for(page, lambda: page.execute_script(f"const c = document.querySelector('{frame}'); return c && c.dataset.name")
                 == "clip.avi#000006")
        wait_for(page, lambda: page.execute_script(f"const i = document.querySelector('{frame} img'); return i && i.complete"))
        assert page.execute_script(f"return document.querySelector('{frame} img').naturalWidth") == 128
        shot = Path(os.environ.get("CLS_PRED_REPORT_VIDEO_SCREENSHOT") or tmp_path / "video.png")
        page.execute_script("document.getElementById('videos').scrollIntoView()")
        assert page.save_screenshot(str(shot))

        # All the frames of a video in the gallery, in frame order.
        page.find_element("css selector", 'details.video[data-video="cut.avi"] button.in-gallery').click()
        assert gallery_names(page) == [r["name"] for r in rows if r["name"].startswith("cut.avi#") and r["status"] == "ok"]
        assert console_errors(page) == []
