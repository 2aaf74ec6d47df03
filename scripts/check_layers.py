#!/usr/bin/python3
"""Checks that every include points down: inside a component down its layers,
between components down the stack, and from the tests only to what their
build links.

Layers, bottom first (a file of a layer may include its own layer and the
layers below it, never one above):

pst-format:  le (with catalog/ and the top level) -> page -> ndb -> ltp -> messaging
pst-reader:  file -> report -> storage
pst-writer:  ndb (with the top level) -> ltp -> logical -> store
pst-report:  envelope (with the top level)
pst-msg:     cfb -> model -> write -> read
pst-split:   error -> mailbox (with common/) -> plan -> part -> verify -> run
pst-merge:   digest -> reconcile -> builder -> run
pst-import:  records -> mime -> eml -> mbox -> msg -> plan -> verify -> run
pst-export:  common -> lzfu -> zip -> message -> mime -> msg -> mbox -> run -> view
pst-dedup:   fingerprint -> group -> run
pst-repair:  scan -> place -> recover -> run
pst-cli:     args -> report -> commands -> request -> front (with app/)
pst-sdk:     lib (with the top level)

Every file of include/kelvane/<component>/, src/ (and a component's extra
source folders such as pst-cli/app/) has a layer: a file in a subfolder has
that subfolder's layer; a file directly in the top folder has the layer the
component gives its top level, else the one HEADER_LAYERS names, else the
layer of the src/ folder that holds the source file of the same name. A file
without a layer is reported, so is a subfolder that is no layer.

Between components (sources and public headers): a component includes only
the components below it in the stack, and only those its CMake target links
(DEPS of kelvane_component in CMakeLists.txt, followed through); its DEPS
keep to the same rules. The stack,
bottom first: pst-format; pst-reader; pst-writer; pst-report; pst-msg (on
pst-format alone); the operations (merge, split, import, export, repair,
dedup); pst-cli; pst-sdk. The operations never include each other, except for
the mailbox loader of pst-split (with its source admission), which every
operation starts from, and the reuses named in REUSE.

Tests (*/tests/) and the shared test helpers (testing/): a test includes its
own component, the components below it and the ones listed for it in
TEST_REACH, each of them linked by its test executable (the component, its
TEST_LIBS and kelvane_testing, followed through); what a test reaches through
a helper of testing/ or through another component's test files counts as its
own include. A header of testing/ includes only what kelvane_testing links.

Layers that only read (READ_ONLY: the viewer) reach no pst-writer file,
however deep: their includes are followed through every header of the tree.

Prints each include that points up and exits 1 when there is one.
"""
import pathlib
import posixpath
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<(kelvane[^>\n]*)>)', re.M)
SUFFIXES = (".hpp", ".cpp", ".h", ".c")

COMPONENTS = {
    "pst-format": ["le", "page", "ndb", "ltp", "messaging"],
    "pst-reader": ["file", "report", "storage"],
    "pst-writer": ["ndb", "ltp", "logical", "store"],
    "pst-report": ["envelope"],
    "pst-msg": ["cfb", "model", "write", "read"],
    "pst-split": ["error", "mailbox", "plan", "part", "verify", "run"],
    "pst-merge": ["digest", "reconcile", "builder", "run"],
    "pst-import": ["records", "mime", "eml", "mbox", "msg", "plan", "verify", "run"],
    "pst-export": ["common", "lzfu", "zip", "message", "mime", "msg", "mbox", "run", "view"],
    "pst-dedup": ["fingerprint", "group", "run"],
    "pst-repair": ["scan", "place", "recover", "run"],
    "pst-cli": ["args", "report", "commands", "request", "front"],
    "pst-sdk": ["lib"],
}
# Folders (and "" for the top level of include/kelvane/<component>/ and src/)
# that belong to one of the component's layers.
ALIASES = {
    "pst-format": {"catalog": "le", "": "le"},
    "pst-writer": {"": "ndb"},
    "pst-report": {"": "envelope"},
    "pst-split": {"common": "mailbox"},
    "pst-sdk": {"": "lib"},
}
# Source folders of a component beside src/, with their layer.
EXTRA_SOURCES = {"pst-cli": {"app": "front"}}
# Top-level files without a source file of the same name: their layer.
HEADER_LAYERS = {
    "pst-cli": {"args.hpp": "args", "call_error.hpp": "args", "command_runner.hpp": "commands"},
    "pst-merge": {"digest.hpp": "digest", "merge_builder.hpp": "builder"},
    "pst-msg": {"msg_layout.hpp": "model"},
    "pst-split": {"mailbox.hpp": "mailbox"},
}

# Each component and the components below it in the stack.
BELOW = {
    "pst-format": set(),
    "pst-reader": {"pst-format"},
    "pst-writer": {"pst-format", "pst-reader"},
    "pst-report": {"pst-format", "pst-reader", "pst-writer"},
    "pst-msg": {"pst-format"},
}
BASE = set(BELOW)
OPERATIONS = {"pst-merge", "pst-split", "pst-import", "pst-export", "pst-repair", "pst-dedup"}
for op in OPERATIONS:
    BELOW[op] = BASE | OPERATIONS
BELOW["pst-cli"] = BASE | OPERATIONS
BELOW["pst-sdk"] = BASE | OPERATIONS | {"pst-cli"}

# The mailbox loader and folder walk live in pst-split; every operation loads
# its mailbox through them (or lists it, its message summaries deferred to its
# own pass), and those that need a healthy source admit it through the source
# admission beside them.
MAILBOX_LOADER = {"deferred_load.hpp", "mailbox.hpp", "mailbox_listing.hpp", "source_admission.hpp", "split_error.hpp"}
# (operation, other operation): the headers of the other it builds on.
REUSE = {
    # Repair recovers through the merge builder and reconciles its output
    # with the digests and reconciliation of pst-merge.
    ("pst-repair", "pst-merge"): {"merge_builder.hpp", "merge_error.hpp", "merge_input.hpp", "reconcile.hpp"},
    # Dedup writes its copy through split's part writer and proves it by the
    # raw node digest of split's verification.
    ("pst-dedup", "pst-split"): {"part_content.hpp", "split_verify.hpp"},
    # Dedup's exact key is the message digest stream of pst-merge.
    ("pst-dedup", "pst-merge"): {"digest.hpp"},
    # Export reads its archive back with import's EML reader and MIME parser,
    # and shares import's address choice and MBOX separator rule.
    ("pst-export", "pst-import"): {"eml_reader.hpp", "mbox_split.hpp", "msg_conversion.hpp", "mime/mime_message.hpp",
                                   "mime/message_ids.hpp"},
}

# Layers that read a store to show it and write nothing: no include of theirs
# reaches a file of pst-writer, at any depth. The viewer shows a message
# through the export's message reader, which reads through the message model.
READ_ONLY = {"pst-export": {"view"}}
WRITER = "pst-writer"

# Tests that reach above their own component, and why; nothing else of a test
# may point up the stack.
TEST_REACH = {
    # Reading is tested on stores the writer builds.
    "pst-format": {"pst-writer"},
    "pst-reader": {"pst-writer"},
    # These operations are also tested through the command runner.
    "pst-merge": {"pst-cli"},
    "pst-import": {"pst-cli"},
    "pst-repair": {"pst-cli"},
    "pst-dedup": {"pst-cli"},
}
TESTING = "testing"


def target_component(target):
    """kelvane_pst_split -> pst-split; None for a target that is no component."""
    if not target.startswith("kelvane_pst_"):
        return None
    return "pst-" + target[len("kelvane_pst_"):].replace("_", "-")


def read_cmake(root):
    """(component -> linked components, component -> test libraries, testing's libraries) from CMakeLists.txt."""
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    text = re.sub(r"#[^\n]*", "", text)
    deps, test_libs = {}, {}
    for match in re.finditer(r"^\s*kelvane_component\(\s*(pst-[a-z]+)([^)]*)\)", text, re.M):
        component, words, key = match.group(1), match.group(2).split(), None
        deps[component], test_libs[component] = set(), set()
        for word in words:
            if word in ("DEPS", "LIBS", "TEST_LIBS"):
                key = word
                continue
            other = target_component(word)
            if other is None:
                continue
            if key == "DEPS":
                deps[component].add(other)
            elif key == "TEST_LIBS":
                test_libs[component].add(other)
    testing = set()
    match = re.search(r"target_link_libraries\(\s*kelvane_testing\b([^)]*)\)", text)
    if match:
        testing = {c for c in map(target_component, match.group(1).split()) if c}
    return deps, test_libs, testing


def closure(start, deps):
    seen, todo = set(), list(start)
    while todo:
        component = todo.pop()
        if component in seen:
            continue
        seen.add(component)
        todo.extend(deps.get(component, ()))
    return seen


class Tree:
    """The files the check reads, by their path relative to the root (POSIX form)."""

    def __init__(self, root):
        self.root = root
        self.files = set()
        folders = [root / c for c in COMPONENTS] + [root / TESTING]
        for folder in folders:
            for path in folder.rglob("*"):
                if path.suffix in SUFFIXES and path.is_file():
                    self.files.add(path.relative_to(root).as_posix())
        self.stems = {}
        for relative in sorted(self.files):
            parts = relative.split("/")
            if len(parts) > 3 and parts[1] == "src" and parts[-1].endswith(".cpp"):
                self.stems.setdefault(parts[0], {}).setdefault(parts[-1][:-4], parts[2])
        self.cache = {}

    def under(self, prefix):
        return sorted(f for f in self.files if f.startswith(prefix))

    def includes(self, relative):
        if relative not in self.cache:
            text = (self.root / relative).read_text(encoding="utf-8", errors="replace")
            self.cache[relative] = [quoted or angled for quoted, angled in INCLUDE.findall(text)]
        return self.cache[relative]

    @staticmethod
    def owner(relative):
        """(component, kind, parts inside it) of a library file; None for other files.

        kind is "include" (below include/kelvane/<component>/, or kelvane.h), "src"
        or an extra source folder."""
        parts = tuple(relative.split("/"))
        if len(parts) < 3 or parts[0] not in COMPONENTS:
            return None
        component = parts[0]
        if parts[1] == "include" and len(parts) >= 5 and parts[2] == "kelvane" and parts[3] == component:
            return component, "include", parts[4:]
        if parts[1] == "include" and len(parts) == 3:
            return component, "include", parts[2:]
        if parts[1] == "src":
            return component, "src", parts[2:]
        if parts[1] in EXTRA_SOURCES.get(component, {}):
            return component, parts[1], parts[2:]
        return None

    def layer(self, component, kind, inner):
        """(layer index, None) or (None, why the file has no layer)."""
        layers = COMPONENTS[component]
        aliases = ALIASES.get(component, {})
        if kind not in ("include", "src"):
            name = EXTRA_SOURCES[component][kind]
        elif len(inner) > 1:
            name = aliases.get(inner[0], inner[0])
            if name not in layers:
                return None, f"folder {inner[0]}/ is no layer of {component}"
        else:
            stem = pathlib.PurePosixPath(inner[0]).stem
            name = aliases.get("")
            name = name or HEADER_LAYERS.get(component, {}).get(inner[0])
            name = name or (self.stems.get(component, {}).get(stem) if kind == "include" else None)
            if name is None:
                return None, (f"has no layer: a top-level file of {component} needs a source file of the same "
                              f"name in a layer's folder or an entry in HEADER_LAYERS")
            name = aliases.get(name, name)
            if name not in layers:
                return None, f"layer {name} is no layer of {component}"
        return layers.index(name), None

    def resolve(self, relative, target, component):
        """The file a quoted include names, searched like the compiler: beside
        the including file, then in the component's src/ and include/, then in
        testing/."""
        candidates = [posixpath.join(posixpath.dirname(relative), target)]
        if component:
            candidates += [f"{component}/src/{target}", f"{component}/include/{target}"]
        candidates.append(f"{TESTING}/{target}")
        for candidate in candidates:
            candidate = posixpath.normpath(candidate)
            if candidate in self.files:
                return candidate
        return None


def kit_component(target):
    """The component an include "kelvane/<component>/..." names (kelvane.h is pst-sdk's)."""
    if target == "kelvane.h":
        return "pst-sdk", ""
    parts = target.split("/")
    if len(parts) >= 3 and parts[0] == "kelvane" and parts[1].startswith("pst-"):
        return parts[1], "/".join(parts[2:])
    return None, None


def library_files(tree, component):
    prefixes = [f"{component}/include/", f"{component}/src/"]
    prefixes += [f"{component}/{extra}/" for extra in EXTRA_SOURCES.get(component, {})]
    for prefix in prefixes:
        yield from tree.under(prefix)


def check_layers(tree, problems):
    for component, layers in COMPONENTS.items():
        for path in library_files(tree, component):
            own, why = tree.layer(*tree.owner(path))
            if own is None:
                problems.append(f"{path}: {why}")
                continue
            for target in tree.includes(path):
                other_component, _ = kit_component(target)
                if other_component and other_component != component:
                    continue
                resolved = tree.resolve(path, target, component)
                where = tree.owner(resolved) if resolved else None
                if where is None or where[0] != component:
                    continue
                other, _ = tree.layer(*where)
                if other is not None and other > own:
                    problems.append(f"{path}: includes {target} ({layers[own]} -> {layers[other]})")


def check_components(tree, deps, problems):
    for component in COMPONENTS:
        allowed = BELOW.get(component, set())
        linked = closure(deps.get(component, ()), deps)
        for path in library_files(tree, component):
            for target in tree.includes(path):
                other, header = kit_component(target)
                if other is None or other == component:
                    continue
                if other not in allowed:
                    problems.append(f"{path}: includes {target} ({component} -> {other})")
                elif other not in linked:
                    problems.append(f"{path}: includes {target} ({component} does not link {other})")
                elif component in OPERATIONS and other in OPERATIONS:
                    if other == "pst-split" and header in MAILBOX_LOADER:
                        continue
                    if header in REUSE.get((component, other), set()):
                        continue
                    problems.append(f"{path}: includes {target} (operation {component} -> operation {other})")


def included_file(tree, path, target):
    """The file of the tree an include of `path` names, or None."""
    other, _ = kit_component(target)
    if other:
        candidate = f"{other}/include/{target}"
        return candidate if candidate in tree.files else None
    where = tree.owner(path)
    return tree.resolve(path, target, where[0] if where else path.split("/")[0])


def check_read_only(tree, problems):
    for component, names in READ_ONLY.items():
        layers = COMPONENTS[component]
        for path in library_files(tree, component):
            own, _ = tree.layer(*tree.owner(path))
            if own is None or layers[own] not in names:
                continue
            # Each include of the file, followed breadth first through the
            # headers it reaches; the first file of the writer is reported.
            for target in tree.includes(path):
                start = included_file(tree, path, target)
                seen, todo, writer = {start}, [start], None
                while todo and writer is None:
                    current = todo.pop(0)
                    if current is None:
                        continue
                    if current.startswith(WRITER + "/"):
                        writer = current
                        break
                    for inner in tree.includes(current):
                        resolved = included_file(tree, current, inner)
                        if resolved is not None and resolved not in seen:
                            seen.add(resolved)
                            todo.append(resolved)
                if writer:
                    problems.append(f"{path}: includes {target} (reaches {writer}; the {layers[own]} layer of "
                                    f"{component} reads without {WRITER})")


def test_files(tree):
    """(component or TESTING, file) for every test source and helper."""
    for component in COMPONENTS:
        for path in tree.under(f"{component}/tests/"):
            yield component, path
    for path in tree.under(f"{TESTING}/"):
        yield TESTING, path


def reach(tree, path, component, memo, stack=()):
    """{component: the first include that reaches it} for one test file,
    followed through the test files and helpers it includes (library files
    answer for themselves)."""
    if (component, path) in memo:
        return memo[component, path]
    if path in stack:
        return {}
    found = {}
    for target in tree.includes(path):
        other, _ = kit_component(target)
        if other:
            found.setdefault(other, target)
            continue
        resolved = tree.resolve(path, target, component if component != TESTING else None)
        if resolved is None or tree.owner(resolved) is not None:
            continue
        for key, via in reach(tree, resolved, component, memo, stack + (path,)).items():
            found.setdefault(key, f"{target} -> {via}")
    memo[component, path] = found
    return found


def check_links(deps, problems):
    """The libraries a component's target links (its DEPS) follow the same
    rules as its includes."""
    for component in COMPONENTS:
        for other in sorted(deps.get(component, ())):
            if other not in BELOW.get(component, set()):
                problems.append(f"CMakeLists.txt: {component} links {other} ({component} -> {other})")
            elif component in OPERATIONS and other in OPERATIONS and other != "pst-split" \
                    and (component, other) not in REUSE:
                problems.append(f"CMakeLists.txt: {component} links {other} "
                                f"(operation {component} -> operation {other})")


def check_tests(tree, deps, test_libs, testing_libs, problems):
    testing_linked = closure(testing_libs, deps)
    for component in COMPONENTS:
        for other in sorted(test_libs.get(component, ())):
            if other != component and other not in BELOW.get(component, set()) | TEST_REACH.get(component, set()):
                problems.append(f"CMakeLists.txt: the tests of {component} link {other}, "
                                f"which TEST_REACH does not list for them")
    memo = {}
    for component, path in test_files(tree):
        if component == TESTING:
            allowed, linked = testing_linked, testing_linked
            label, verb = "kelvane_testing", "does"
        else:
            allowed = {component} | BELOW.get(component, set()) | TEST_REACH.get(component, set())
            linked = closure({component} | test_libs.get(component, set()) | testing_libs, deps)
            label, verb = f"the tests of {component}", "do"
        for other, via in sorted(reach(tree, path, component, memo).items()):
            if other not in allowed:
                problems.append(f"{path}: includes {via} ({label} -> {other})")
            elif other not in linked:
                problems.append(f"{path}: includes {via} ({label} {verb} not link {other})")


def main():
    tree = Tree(ROOT)
    deps, test_libs, testing_libs = read_cmake(ROOT)
    problems = []
    check_layers(tree, problems)
    check_components(tree, deps, problems)
    check_links(deps, problems)
    check_tests(tree, deps, test_libs, testing_libs, problems)
    check_read_only(tree, problems)
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} include(s) point up")
        return 1
    print("check_layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
