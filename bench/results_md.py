"""bench/RESULTS.md's sections: a script's run replaces its own section and keeps the others."""
from pathlib import Path

RESULTS = Path(__file__).resolve().parent / "RESULTS.md"


def put_section(title, md):
    """Puts `md` (which starts with "## `title`") at the end of RESULTS.md in place of the old one."""
    text = RESULTS.read_text() if RESULTS.exists() else ""
    at = text.find("\n## " + title)
    if at != -1:
        end = text.find("\n## ", at + 1)
        text = text[:at] + (text[end:] if end != -1 else "")
    RESULTS.write_text(text.rstrip("\n") + "\n\n" + md)
