#!/usr/bin/python3
"""Checks that every include points down: inside a component down its layers,
between components down the stack.

Layers, bottom first (a file of a layer may include its own layer and the
layers below it, never one above):

pst-format:  le (with catalog/ and the top-level headers) -> page -> ndb -> ltp -> messaging
pst-writer:  ndb (with the top-level headers) -> ltp -> logical -> store
pst-reader:  file -> report -> storage
pst-cli:     args -> request -> report -> commands -> front
pst-merge:   digest -> reconcile -> builder -> run
pst-split:   error, common -> mailbox -> plan -> part -> verify -> run
pst-msg:     cfb -> model -> write -> read
pst-import:  records -> mime -> eml -> mbox -> msg -> plan -> verify -> run

A header in a subfolder of include/kelvane/<component>/ has that subfolder's
layer; a header directly in it has the layer of the src/ folder that holds the
source file of the same name (none: not checked), unless the component lists
the top level as a layer of its own.

Between components (sources and public headers; the tests may reach up to the
libraries their build links): a component includes only the components below
it. The operations (merge, split, import, export, repair, dedup) never include
each other, except for the mailbox loader of pst-split, which every operation
starts from, and the reuses named in REUSE.

Prints each include that points up and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

COMPONENTS = {
    "pst-format": ["le", "page", "ndb", "ltp", "messaging"],
    "pst-writer": ["ndb", "ltp", "logical", "store"],
    "pst-reader": ["file", "report", "storage"],
    "pst-cli": ["args", "request", "report", "commands", "front"],
    "pst-merge": ["digest", "reconcile", "builder", "run"],
    "pst-split": ["error", "mailbox", "plan", "part", "verify", "run"],
    "pst-msg": ["cfb", "model", "write", "read"],
    "pst-import": ["records", "mime", "eml", "mbox", "msg", "plan", "verify", "run"],
    "pst-dedup": ["fingerprint", "group", "run"],
    "pst-repair": ["scan", "place", "recover", "run"],
}
# Folders (and "" for the top level) that sit in the bottom layer of their
# component besides its own name.
BOTTOM_ALIASES = {"pst-format": {"catalog", ""}, "pst-writer": {""}, "pst-split": {"common"}}

# Each component and the components below it that it may include (directly or
# through one another); a component missing here may include nothing of the kit.
BELOW = {
    "pst-format": set(),
    "pst-reader": {"pst-format"},
    "pst-writer": {"pst-format", "pst-reader"},
    "pst-report": {"pst-format", "pst-reader", "pst-writer"},
    "pst-msg": {"pst-format"},
}
BASE = set(BELOW) | {"pst-report", "pst-msg"}
OPERATIONS = {"pst-merge", "pst-split", "pst-import", "pst-export", "pst-repair", "pst-dedup"}
for op in OPERATIONS:
    BELOW[op] = BASE | OPERATIONS
BELOW["pst-cli"] = BASE | OPERATIONS
BELOW["pst-sdk"] = BASE | OPERATIONS | {"pst-cli"}

# The mailbox loader and folder walk live in pst-split; every operation loads
# its mailbox through them.
MAILBOX_LOADER = {"mailbox.hpp", "mailbox_listing.hpp", "split_error.hpp"}
# (operation, other operation): the headers of the other it reuses.
REUSE = {
    ("pst-repair", "pst-merge"): {"merge_builder.hpp", "merge_error.hpp", "merge_input.hpp", "name_map_merge.hpp",
                                   "reconcile.hpp"},
    ("pst-dedup", "pst-split"): {"part_content.hpp", "split_error.hpp", "split_verify.hpp"},
    ("pst-dedup", "pst-merge"): {"digest.hpp"},
    ("pst-export", "pst-import"): {"eml_reader.hpp", "mbox_split.hpp", "msg_conversion.hpp", "mime/mime_message.hpp"},
}


def source_folders(component):
    """Source file stem -> its folder below src/."""
    folders = {}
    src = ROOT / component / "src"
    for path in sorted(src.rglob("*.cpp")):
        parts = path.relative_to(src).parts
        if len(parts) > 1:
            folders.setdefault(path.stem, parts[0])
    return folders


def layer_of(component, relative, folders, public):
    """The layer index of a path below include/kelvane/<component>/ or src/."""
    layers = COMPONENTS[component]
    path = pathlib.PurePosixPath(relative)
    folder = path.parts[0] if len(path.parts) > 1 else ""
    if folder == "" and public and "" not in BOTTOM_ALIASES.get(component, set()):
        folder = folders.get(path.stem, None)
        if folder is None:
            return None
    if folder in layers:
        return layers.index(folder)
    if folder in BOTTOM_ALIASES.get(component, set()):
        return 0
    return None


def check_layers(problems):
    for component, layers in COMPONENTS.items():
        base = ROOT / component
        prefix = f"kelvane/{component}/"
        folders = source_folders(component)
        roots = [(base / "include" / "kelvane" / component, True), (base / "src", False)]
        for root, public in roots:
            for path in sorted(root.rglob("*")):
                if path.suffix not in (".hpp", ".cpp", ".h"):
                    continue
                own = layer_of(component, path.relative_to(root).as_posix(), folders, public)
                if own is None:
                    continue
                for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                    if target.startswith(prefix):
                        other = layer_of(component, target[len(prefix):], folders, True)
                    elif not public and "/" in target and not target.startswith("kelvane/"):
                        other = layer_of(component, target, folders, False)
                    else:
                        continue
                    if other is not None and other > own:
                        problems.append(f"{path.relative_to(ROOT)}: includes {target} "
                                        f"({layers[own]} -> {layers[other]})")


def check_components(problems):
    for base in sorted(ROOT.glob("pst-*")):
        component = base.name
        allowed = BELOW.get(component, set())
        for root in (base / "include", base / "src"):
            for path in sorted(root.rglob("*")):
                if path.suffix not in (".hpp", ".cpp", ".h", ".c"):
                    continue
                for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                    parts = pathlib.PurePosixPath(target).parts
                    if len(parts) < 3 or parts[0] != "kelvane" or not parts[1].startswith("pst-"):
                        continue
                    other, header = parts[1], "/".join(parts[2:])
                    if other == component:
                        continue
                    if other not in allowed:
                        problems.append(f"{path.relative_to(ROOT)}: includes {target} ({component} -> {other})")
                    elif component in OPERATIONS and other in OPERATIONS:
                        if other == "pst-split" and header in MAILBOX_LOADER:
                            continue
                        if header in REUSE.get((component, other), set()):
                            continue
                        problems.append(f"{path.relative_to(ROOT)}: includes {target} "
                                        f"(operation {component} -> operation {other})")


def main():
    problems = []
    check_layers(problems)
    check_components(problems)
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} include(s) point up")
        return 1
    print("check_layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
