#!/usr/bin/python3
"""Checks that every include inside a component points down its layers.

pst-format:  le (with catalog/ and the top-level headers) -> page -> ndb -> ltp -> messaging
pst-writer:  ndb (with the top-level headers) -> ltp -> logical -> store

A file of a layer may include its own layer and the layers below it, never
one above. Prints each include that points up and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

COMPONENTS = {
    "pst-format": ["le", "page", "ndb", "ltp", "messaging"],
    "pst-writer": ["ndb", "ltp", "logical", "store"],
}
# Folders that sit in the bottom layer of their component besides its own name.
BOTTOM_ALIASES = {"pst-format": {"catalog", ""}, "pst-writer": {""}}


def layer_of(component, relative):
    """The layer index of a path below include/kelvane/<component>/ or src/."""
    layers = COMPONENTS[component]
    parts = pathlib.PurePosixPath(relative).parts
    folder = parts[0] if len(parts) > 1 else ""
    if folder in layers:
        return layers.index(folder)
    if folder in BOTTOM_ALIASES[component]:
        return 0
    return None


def main():
    problems = []
    for component in COMPONENTS:
        base = ROOT / component
        prefix = f"kelvane/{component}/"
        roots = [base / "include" / "kelvane" / component, base / "src"]
        for root in roots:
            for path in sorted(root.rglob("*")):
                if path.suffix not in (".hpp", ".cpp", ".h"):
                    continue
                own = layer_of(component, path.relative_to(root).as_posix())
                if own is None:
                    continue
                for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                    if target.startswith(prefix):
                        other = layer_of(component, target[len(prefix):])
                    elif root.name == "src" and "/" in target and not target.startswith("kelvane/"):
                        other = layer_of(component, target)
                    else:
                        continue
                    if other is not None and other > own:
                        layers = COMPONENTS[component]
                        problems.append(f"{path.relative_to(ROOT)}: includes {target} "
                                        f"({layers[own]} -> {layers[other]})")
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} include(s) point up their component's layers")
        return 1
    print("check_layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
