"""Every command shown in README.md and docs/*.md runs against the built tool, and the output shown
under it is what the tool prints; every relative link of those pages reaches a file and heading.

How a page shows commands is described in docs/commands-in-docs.md. In short:
- a ```console block holds `$ ` commands (`> ` continues one), each followed by its output; a line
  `…` stands for any lines, and `…` inside a line for any text (times, rates);
- a ```sh block holds commands only: each must succeed;
- a block that cannot run here is preceded by `<!-- not run: REASON -->`;
- a block preceded by `<!-- file: NAME -->` (a program, a configuration) is written to NAME, in
  the page's order, for the commands after it.
Each page's commands run in order in one bash session, so `export` and files carry from one block
to the next. README.md runs in a scratch checkout (examples/ and build/bin beside ../shared);
each page of docs/ starts from a copy of where README.md's tour ended.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import SHARED  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
COMMAND_LANGS = {"console", "sh", "bash", "shell"}
NOT_RUN = re.compile(r"<!--\s*not run:\s*(\S.*?)\s*-->")
AS_FILE = re.compile(r"<!--\s*file:\s*([\w./-]+)\s*-->")
FENCE = re.compile(r"^(`{3,})(.*)$")
ELLIPSIS = "…"
CLI = os.environ.get("CLS_PRED_CLI")
SECONDS_PER_PAGE = 240

needs_tool = pytest.mark.skipif(not CLI or not (SHARED / "models").is_dir(),
                                reason="needs the built tool (CLS_PRED_CLI) and the shared models")


def page_id(path):
    return str(path.relative_to(ROOT))


def blocks(path):
    """The fenced blocks of a page: (first line number, language, lines, the comment before it:
    a not-run reason, or ("file", NAME), or None)."""
    found, lines = [], path.read_text().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, lang = i + 1, m.group(2).strip()
        before = next((line for line in reversed(lines[:i]) if line.strip()), "")
        reason, as_file = NOT_RUN.search(before), AS_FILE.search(before)
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(m.group(1)):
            body.append(lines[i])
            i += 1
        found.append((start, lang, body, reason.group(1) if reason else ("file", as_file.group(1)) if as_file else None))
        i += 1
    return found


def console_commands(body):
    """(command, expected output lines) of a console block."""
    commands = []
    for line in body:
        if line.startswith("$ "):
            commands.append([line[2:], []])
        elif (line.startswith("> ") or line == ">") and commands and not commands[-1][1]:
            commands[-1][0] += "\n" + line[2:]
        elif commands:
            commands[-1][1].append(line)
        else:
            raise AssertionError(f"output before the first command: {line!r}")
    return [(command, expected) for command, expected in commands]


def sh_commands(body):
    """Commands of a sh block, with backslash-continued lines joined; no output is shown."""
    commands, current = [], ""
    for line in body:
        current += line + "\n"
        if line.endswith("\\"):
            continue
        if current.strip() and not current.lstrip().startswith("#"):
            commands.append((current.rstrip("\n"), None))
        current = ""
    return commands


def page_commands(path):
    """Every command of a page to run, each with its block's line and its expected output."""
    result = []
    for start, lang, body, reason in blocks(path):
        if isinstance(reason, tuple):
            end = "__DOCS_FILE_END__"
            result.append((start, f"cat > '{reason[1]}' <<'{end}'\n" + "\n".join(body) + f"\n{end}", None))
            continue
        if lang not in COMMAND_LANGS or reason:
            continue
        parsed = console_commands(body) if lang == "console" else sh_commands(body)
        result += [(start, command, expected) for command, expected in parsed]
    return result


NUMBER = re.compile(r"-?\d+\.\d+(?:e-?\d+)?")


def line_matches(expected, actual):
    """`…` matches any text; decimals match within float rounding (another CPU's last digits)."""
    expected, actual = expected.rstrip(), actual.rstrip()
    pattern = "".join(".*" if part == ELLIPSIS else re.escape(part)
                      for part in re.split(f"({ELLIPSIS})", expected))
    if re.fullmatch(pattern, actual):
        return True
    e_parts, a_parts = NUMBER.split(expected), NUMBER.split(actual)
    if ELLIPSIS in expected or e_parts != a_parts:
        return False
    return all(abs(float(e) - float(a)) <= 1e-6 + 1e-5 * abs(float(e))
               for e, a in zip(NUMBER.findall(expected), NUMBER.findall(actual)))


def output_matches(expected, actual):
    """Whole-output match, where a line that is only `…` stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0].strip() == ELLIPSIS:
        return any(output_matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_matches(expected[0], actual[0]) and output_matches(expected[1:], actual[1:])


def run_session(commands, folder, path_dirs):
    """Runs the commands in order in one bash session in `folder`, stdout and stderr together;
    gives (status, output lines) per command. A command sees the previous one's status as `$?`."""
    marker = "\x1edocs-command-end\x1e"
    script = ["exec 2>&1 </dev/null", "__docs_status=0"]
    for command in commands:
        script += [f"(exit $__docs_status)", command,
                   f"__docs_status=$?; printf '\\n{marker}%d\\n' \"$__docs_status\""]
    # Engine native's passes round differently on another number of threads (its threads per image
    # follow the cores and the workers): the pages show one thread's digits, the same on any machine.
    env = {"PATH": os.pathsep.join(path_dirs + ["/usr/bin", "/bin"]), "HOME": str(folder),
           "LC_ALL": "C.UTF-8", "TZ": "UTC", "PYTHONDONTWRITEBYTECODE": "1", "OMP_NUM_THREADS": "1"}
    done = subprocess.run(["/bin/bash", "--noprofile", "--norc", "-c", "\n".join(script)], cwd=folder,
                          env=env, stdout=subprocess.PIPE, timeout=SECONDS_PER_PAGE)
    text = done.stdout.decode("utf-8", "replace")
    results, rest = [], text
    for _ in commands:
        head, sep, rest = rest.partition(marker)
        assert sep, f"the session ended early (status {done.returncode}); its last output:\n{head[-2000:]}"
        status, _, rest = rest.partition("\n")
        head = head[:-1]  # the newline put before the marker
        head = head[:-1] if head.endswith("\n") else head
        results.append((int(status), head.split("\n") if head else []))
    return results


def check_page(path, folder, path_dirs):
    commands = page_commands(path)
    results = run_session([command for _, command, _ in commands], folder, path_dirs)
    problems = []
    for k, ((line, command, expected), (status, actual)) in enumerate(zip(commands, results)):
        shown_next = k + 1 < len(commands) and commands[k + 1][1].strip() == "echo $?"
        where = f"{page_id(path)}:{line}: {command.splitlines()[0]}"
        if status != 0 and not shown_next:
            problems.append(f"{where}\n  exit status {status}; output:\n    " + "\n    ".join(actual[-20:]))
        elif expected is not None and not output_matches(expected, actual):
            problems.append(f"{where}\n  shown:\n    " + "\n    ".join(expected)
                            + "\n  printed:\n    " + "\n    ".join(actual))
    assert not problems, "\n\n".join(problems)


@pytest.fixture(scope="module")
def after_tour(tmp_path_factory):
    """README.md's commands run in a scratch checkout; the folder as the tour leaves it."""
    base = tmp_path_factory.mktemp("docs")
    (base / "shared").symlink_to(SHARED)
    repo = base / "repo"
    shutil.copytree(ROOT / "examples", repo / "examples")
    (repo / "build").mkdir()
    (repo / "build" / "bin").symlink_to(Path(CLI).parent)
    (repo / "build" / "python").symlink_to(Path(CLI).parent.parent / "python")
    check_page(ROOT / "README.md", repo, [])
    return repo


@needs_tool
def test_the_readme_tour_runs_as_shown(after_tour):
    assert (after_tour / "results").is_dir()


@needs_tool
@pytest.mark.parametrize("path", PAGES[1:], ids=page_id)
def test_a_docs_page_runs_as_shown(path, after_tour, tmp_path):
    folder = tmp_path / "repo"
    shutil.copytree(after_tour, folder, symlinks=True)
    (tmp_path / "shared").symlink_to(SHARED)
    check_page(path, folder, [str(Path(CLI).parent)])


@pytest.mark.parametrize("path", PAGES, ids=page_id)
def test_every_block_is_run_or_says_why_not(path):
    """A block that shows commands runs, unless a `not run` comment gives the reason; every fence
    names its language, so that no command hides in a block the test does not read."""
    problems = []
    for start, lang, body, reason in blocks(path):
        if not lang:
            problems.append(f"line {start}: a block without a language (console, sh, json, text, ...)")
        elif lang not in COMMAND_LANGS | {"markdown"} and any(line.startswith("$ ") for line in body):
            problems.append(f"line {start}: `$ ` commands in a {lang} block; make it a console block")
        elif isinstance(reason, tuple):
            pass
        elif reason is not None and lang not in COMMAND_LANGS:
            problems.append(f"line {start}: a `not run` comment before a {lang} block, which never runs")
        elif lang == "console" and not reason:
            try:
                console_commands(body)
            except AssertionError as error:
                problems.append(f"line {start}: {error}")
    assert not problems, "\n".join(problems)


def anchors(path):
    """The heading anchors of a page, as GitHub makes them."""
    found, inside = set(), False
    for line in path.read_text().split("\n"):
        if FENCE.match(line):
            inside = not inside
        elif not inside and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
            base, n = slug, 1
            while slug in found:
                slug, n = f"{base}-{n}", n + 1
            found.add(slug)
    return found


LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


@pytest.mark.parametrize("path", PAGES, ids=page_id)
def test_every_relative_link_reaches_its_file_and_heading(path):
    problems, inside = [], False
    for number, line in enumerate(path.read_text().split("\n"), 1):
        if FENCE.match(line):
            inside = not inside
        if inside:
            continue
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path
            if not linked.exists():
                problems.append(f"line {number}: {target}: no file {linked}")
            elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
                problems.append(f"line {number}: {target}: no heading #{anchor} in {linked.name}")
    assert not problems, "\n".join(problems)


@pytest.mark.skipif(not CLI, reason="needs the built tool (CLS_PRED_CLI)")
def test_every_option_of_the_help_is_in_the_table_of_the_tool_page():
    """docs/cli.md's table names every option and subcommand `cls_pred --help` lists."""
    done = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    listed = set(re.findall(r"^ {2}(?:-\w, )?(--[\w-]+)", done.stdout, re.M))
    listed |= set(re.findall(r"^ {2}([a-z]+) (?:[A-Z_]+|--)", done.stdout, re.M))
    assert "--model_config" in listed and "merge" in listed, done.stdout
    rows = "\n".join(line for line in (ROOT / "docs" / "cli.md").read_text().split("\n") if line.startswith("| `"))
    missing = sorted(name for name in listed if not re.search(rf"`{re.escape(name)}[` ]", rows))
    assert not missing, f"add a row for {', '.join(missing)} to the option table of docs/cli.md"
