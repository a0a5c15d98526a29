#!/usr/bin/env python3
"""Opens the downloaded workbook in LibreOffice Calc and in Gnumeric, headless,
and checks that both show the sheet: values, types, and the header style."""

import argparse
import csv
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import support
from xlsx_cells import cell_order, read_cells

# The sheet as a spreadsheet shows it: text stays text, numbers are numbers.
# The formula attribute is not evaluated by either application: B6 is text.
SHEET = {
    "A1": "Vorname", "B1": "Nummer",
    "A2": "Olvi", "B2": 1,
    "A3": "Olvi", "B3": 2,
    "A4": "Daruk", "B4": 3,
    "A5": "Keblin", "B5": 4,
    "A6": "Summe", "B6": "Nachname",
    "A7": "2,0", "B7": "Sorbek",
    "A8": 20032002, "B8": "Grast",
}
BLACK, WHITE = "FF000000", "FFFFFFFF"


def run(argv, outputs, timeout=180):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    result = subprocess.run(argv, env=env, capture_output=True, text=True,
                            timeout=timeout)
    # soffice exits 0 even when a conversion fails: the files tell.
    for output in outputs:
        if not output.exists() or output.stat().st_size == 0:
            raise AssertionError(f"{argv[0]} wrote no {output.name} (status "
                                 f"{result.returncode}): {result.stderr.strip()}")


def libreoffice(source, out, infilter=None):
    out.mkdir(parents=True, exist_ok=True)
    outputs = []
    for kind in ("xlsx", "csv"):
        folder = out / kind
        # Each run gets a profile of its own, so that runs never share state.
        profile = Path(tempfile.mkdtemp(prefix="profile-", dir=out))
        argv = ["soffice", "--headless", "--norestore",
                f"-env:UserInstallation={profile.as_uri()}"]
        if infilter:
            argv.append(f"--infilter={infilter}")
        argv += ["--convert-to", kind, "--outdir", str(folder), str(source)]
        output = folder / f"{source.stem}.{kind}"
        run(argv, [output])
        outputs.append(output)
    return outputs


def gnumeric(source, out):
    out.mkdir(parents=True, exist_ok=True)
    outputs = [out / "gnumeric.xlsx", out / "gnumeric.csv"]
    for output in outputs:
        run(["ssconvert", str(source), str(output)], [output])
    return outputs


def check_sheet(app, xlsx, csv_file, failures):
    cells = read_cells(xlsx)
    print(f"{app}:")
    for name in sorted(cells, key=cell_order):
        c = cells[name]
        extra = "".join(f" {k}={c[k]}" for k in ("bold", "color", "fill", "formula")
                        if c.get(k))
        print(f"  {name} {c['type']:6} {c['value']!r}{extra}")
    if set(cells) != set(SHEET):
        failures.append(f"{app}: cells {sorted(cells, key=cell_order)}, want A1:B8")
    for name, want in SHEET.items():
        got = cells.get(name, {})
        want_type = "number" if isinstance(want, int) else "text"
        if got.get("value") != want or got.get("type") != want_type:
            failures.append(f"{app} {name}: {got.get('type')} {got.get('value')!r}, "
                            f"want {want_type} {want!r}")
    if not cells.get("A2", {}).get("bold") or cells.get("A3", {}).get("bold"):
        failures.append(f"{app}: A2 should be bold and A3 not")
    rows = list(csv.reader(csv_file.open(newline="")))
    want_rows = [[str(SHEET[f"{col}{row}"]) for col in "AB"] for row in range(1, 9)]
    if rows != want_rows:
        failures.append(f"{app} csv: {rows}, want {want_rows}")
    return cells


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("workbook", type=Path, help="the downloaded workbook.xls")
    args = parser.parse_args()

    missing = [tool for tool in ("soffice", "ssconvert") if not shutil.which(tool)]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    if not args.workbook.exists():
        return support.skip_or_fail(
            f"{args.workbook} not found: the browser download test saves it")

    failures = support.Failures()
    with tempfile.TemporaryDirectory(prefix="workbook-sheet-") as folder:
        out = Path(folder)
        source = out / "workbook.xls"
        shutil.copyfile(args.workbook, source)

        lo = check_sheet("LibreOffice Calc", *libreoffice(source, out / "lo"), failures)
        for name in ("A1", "B1"):
            if lo.get(name, {}).get("fill") != BLACK or lo[name].get("color") != WHITE:
                failures.append(f"LibreOffice {name}: fill {lo[name].get('fill')}, "
                                f"text {lo[name].get('color')}; want black fill, white text")
        check_sheet("Gnumeric", *gnumeric(source, out / "gnumeric"), failures)

        # With German number rules "2,0" is the number 2, not text.
        de_xlsx, _ = libreoffice(source, out / "de", infilter="HTML (StarCalc):1031")
        a7 = read_cells(de_xlsx).get("A7", {})
        print(f"LibreOffice Calc, German import: A7 {a7.get('type')} {a7.get('value')!r}")
        if (a7.get("type"), a7.get("value")) != ("number", 2):
            failures.append(f"German import A7: {a7}, want the number 2")

    return failures.report()


if __name__ == "__main__":
    support.run(main)
