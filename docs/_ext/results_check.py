"""The role ``result``: a number or a date on a page, checked against the
benchmarks' committed results (benchmarks/results/) when the site is built.

    {result}`68 <peers.md; grey felzenszwalb; 16.78 MP>`

shows 68, and fails the build unless the table row of peers.md whose leading
cells read "grey felzenszwalb" (or, failing that, whose first cell begins
with it) holds, in the column headed "16.78 MP", a number that rounds to 68
at the literal's decimals (1.9 matches 1.926; a cell such as "1 (1.926 s)"
holds two numbers). ``peers.md#2; ...`` looks in the file's second table
only. A literal that is not a number must appear in the cell as written;
with only a file (``{result}`2027-01-04 <peers.md>```) it must appear in the
file. The parts of the key are separated by semicolons, which leave the
tables of a page alone. So the numbers a page claims cannot drift from the
results they come from.
"""

import re
from pathlib import Path

from docutils import nodes

NUMBER = re.compile(r"-?\d+(?:\.\d+)?")
ROLE = re.compile(r"^(?P<literal>.+?)\s*<(?P<key>[^<>]+)>$", re.S)


def tables(text):
    """The Markdown tables of `text`: a list of (header cells, rows of cells)."""
    found, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if (line.startswith("|") and i + 1 < len(lines) and re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[i + 1])
                and (i == 0 or not lines[i - 1].startswith("|"))):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(cells(row))
            found.append((cells(line), rows))
    return found


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def row_is(row, name):
    """Whether `name` is the row's leading cells, joined by spaces."""
    return any(" ".join(row[:k]) == name for k in range(1, len(row) + 1))


def matches(literal, cell):
    if not NUMBER.fullmatch(literal):
        return literal in cell
    decimals = len(literal.partition(".")[2])
    return any(round(float(number), decimals) == float(literal) for number in NUMBER.findall(cell))


def check(results, text):
    """None if the role text `text` agrees with the results in folder
    `results`, else what is wrong."""
    parsed = ROLE.match(text.strip())
    if parsed is None:
        return f"expected 'value <file; row; column>' or 'value <file>', got {text!r}"
    literal = parsed["literal"]
    file, *where = [part.strip() for part in parsed["key"].split(";")]
    file, _, table_number = file.partition("#")
    path = Path(results) / file
    if not path.is_file():
        return f"no results file {path}"
    content = path.read_text(encoding="utf-8")
    if not where:
        return None if literal in content else f"{literal!r} does not appear in {file}"
    if len(where) != 2:
        return f"expected 'file; row; column', got {parsed['key']!r}"
    row_name, column = where
    chosen = tables(content)
    if table_number:
        chosen = chosen[int(table_number) - 1:int(table_number)]
    found = [row[header.index(column)] for header, rows in chosen if column in header
             for row in rows if row_is(row, row_name) and len(row) > header.index(column)]
    if not found:  # a row whose first cell is long may be named by its beginning
        found = [row[header.index(column)] for header, rows in chosen if column in header
                 for row in rows if row[0].startswith(row_name) and len(row) > header.index(column)]
    if len(found) != 1:
        return f"{len(found)} cells of row {row_name!r} in column {column!r} in {file} (expected one)"
    if not matches(literal, found[0]):
        return f"{literal!r} on the page, but {found[0]!r} in {file}, row {row_name!r}, column {column!r}"
    return None


def setup(app):
    app.add_config_value("results_dir", "", "env")

    def result_role(name, rawtext, text, lineno, inliner, options=None, content=None):
        problem = check(Path(app.confdir, app.config.results_dir), text)
        literal = ROLE.match(text.strip())
        shown = literal["literal"] if literal else text
        if problem:
            return [nodes.Text(shown)], [inliner.reporter.error(f"result: {problem}", line=lineno)]
        return [nodes.Text(shown)], []

    app.add_role("result", result_role)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
