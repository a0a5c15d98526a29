"""Reads the cells of an xlsx file's first sheet with their value, type and
the bits of style the workbook sets: bold, font colour, fill colour."""

import re
import zipfile
import xml.etree.ElementTree as ET

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def _text(element):
    return "".join(t.text or "" for t in element.iter(f"{{{NS['m']}}}t"))


def _true(element):
    return element is not None and element.get("val", "true") in ("true", "1")


def _styles(book):
    root = ET.fromstring(book.read("xl/styles.xml"))
    fonts = []
    for font in root.find("m:fonts", NS):
        color = font.find("m:color", NS)
        fonts.append({"bold": _true(font.find("m:b", NS)),
                      "color": color.get("rgb") if color is not None else None})
    fills = []
    for fill in root.find("m:fills", NS):
        pattern = fill.find("m:patternFill", NS)
        fg = pattern.find("m:fgColor", NS) if pattern is not None else None
        solid = pattern is not None and pattern.get("patternType") == "solid"
        fills.append(fg.get("rgb") if solid and fg is not None else None)
    styles = []
    for xf in root.find("m:cellXfs", NS):
        font = fonts[int(xf.get("fontId", 0))]
        styles.append({"bold": font["bold"], "color": font["color"],
                       "fill": fills[int(xf.get("fillId", 0))]})
    return styles


def read_cells(path):
    """{"A1": {"value": "Vorname", "type": "text", "bold": ..., ...}, ...}"""
    with zipfile.ZipFile(path) as book:
        names = book.namelist()
        shared = []
        if "xl/sharedStrings.xml" in names:
            root = ET.fromstring(book.read("xl/sharedStrings.xml"))
            shared = [_text(si) for si in root.findall("m:si", NS)]
        styles = _styles(book)
        sheet = ET.fromstring(book.read("xl/worksheets/sheet1.xml"))
    cells = {}
    for c in sheet.iter(f"{{{NS['m']}}}c"):
        kind = c.get("t", "n")
        v = c.find("m:v", NS)
        if kind == "s":
            value, type_ = shared[int(v.text)], "text"
        elif kind == "inlineStr":
            value, type_ = _text(c.find("m:is", NS)), "text"
        elif kind == "str":
            value, type_ = v.text or "", "text"
        elif v is None:
            continue
        else:
            number = float(v.text)
            value, type_ = int(number) if number.is_integer() else number, "number"
        cell = {"value": value, "type": type_}
        cell.update(styles[int(c.get("s", 0))])
        cells[c.get("r")] = cell
        if c.find("m:f", NS) is not None:
            cell["formula"] = c.find("m:f", NS).text
    return cells


def cell_order(name):
    column, row = re.fullmatch(r"([A-Z]+)(\d+)", name).groups()
    return int(row), column
