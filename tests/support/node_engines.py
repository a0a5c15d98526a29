"""The oldest Node.js the tests' npm packages must run on, and whether an
"engines.node" range of npm's semver grammar admits a version."""

import json
import re

# Each npm folder of the tests, whose lock file every package of must admit
# the floor; the first one's package.json gives it.
NPM_FOLDERS = ("tests/e2e", "tests/image/sbom")

COMPARATOR = re.compile(r"(<=|>=|<|>|=|\^|~>?)?\s*v?([\dxX*]+(?:\.[\dxX*]+)*)(?:[-+][\w.+-]*)?")
HYPHEN = re.compile(r"\s*(\S+)\s+-\s+(\S+)\s*")


def floor(root):
    """The version of tests/e2e/package.json's "engines.node", which must
    read ">=X.Y.Z": (X, Y, Z)."""
    wanted = json.loads((root / NPM_FOLDERS[0] / "package.json").read_text())["engines"]["node"]
    found = re.fullmatch(r">=(\d+)\.(\d+)\.(\d+)", wanted)
    if found is None:
        raise ValueError(f"{NPM_FOLDERS[0]}/package.json: engines.node is {wanted!r}, "
                         f"not >=X.Y.Z")
    return tuple(map(int, found.groups()))


def _numbers(text):
    """The numbers of a partial version, up to its first wildcard:
    "18.x" gives [18]."""
    numbers = []
    for piece in text.split("."):
        if piece in ("x", "X", "*"):
            break
        numbers.append(int(piece))
    return numbers


def _padded(numbers):
    return tuple(numbers + [0] * (3 - len(numbers)))


def _after(numbers):
    """The first version past every one that the partial version names:
    [18] gives (19, 0, 0), [18, 2] gives (18, 3, 0)."""
    return _padded(numbers[:-1] + [numbers[-1] + 1])


def _bounds(operator, numbers):
    """The comparator as (op, version) pairs, all of which must hold."""
    if not numbers:
        return []
    full = len(numbers) == 3
    if operator == ">=":
        return [(">=", _padded(numbers))]
    if operator == ">":
        return [(">", _padded(numbers))] if full else [(">=", _after(numbers))]
    if operator == "<":
        return [("<", _padded(numbers))]
    if operator == "<=":
        return [("<=", _padded(numbers))] if full else [("<", _after(numbers))]
    if operator.startswith("~"):
        return [(">=", _padded(numbers)), ("<", _after(numbers[:2]))]
    if operator == "^":
        first = next((i for i, n in enumerate(numbers) if n), len(numbers) - 1)
        return [(">=", _padded(numbers)), ("<", _after(numbers[:first + 1]))]
    return [(">=", _padded(numbers)), ("<=" if full else "<",
                                       _padded(numbers) if full else _after(numbers))]


HOLDS = {">=": lambda a, b: a >= b, ">": lambda a, b: a > b,
         "<": lambda a, b: a < b, "<=": lambda a, b: a <= b}


def _set_bounds(text):
    """One set of a range (the text between two ||) as (op, version) pairs;
    ValueError if it is not npm's grammar."""
    hyphen = HYPHEN.fullmatch(text)
    if hyphen:
        low, high = (_numbers(v) for v in hyphen.groups())
        return _bounds(">=", low) + _bounds("<=", high)
    bounds, end = [], 0
    for found in COMPARATOR.finditer(text):
        if text[end:found.start()].strip():
            break
        bounds += _bounds(found[1] or "", _numbers(found[2]))
        end = found.end()
    if text[end:].strip():
        raise ValueError(f"not a version range: {text!r}")
    return bounds


def admits(wanted, version):
    """Whether the range wanted (npm's semver: "^16.14.0 || >=18.0.0")
    admits version, a (major, minor, patch) tuple; admits(">=20", (18, 20, 4))
    is False."""
    return any(all(HOLDS[op](version, bound) for op, bound in _set_bounds(part))
               for part in wanted.split("||"))
