#!/usr/bin/python3
"""The layer check on a copy of the tree: the clean copy passes, and each
upward include planted into it (in a header, a source, a test, a helper of
testing/, in either include form), a viewer source that reaches the writer,
a library linked up the stack and a header without a layer make the check
fail and name the file."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = {".hpp", ".cpp", ".h", ".c"}


def copy_sources(target):
    """The files the check reads: CMakeLists.txt, the script, the component
    folders and testing/ (sources only)."""
    (target / "scripts").mkdir()
    shutil.copy2(ROOT / "CMakeLists.txt", target / "CMakeLists.txt")
    shutil.copy2(ROOT / "scripts" / "check_layers.py", target / "scripts" / "check_layers.py")
    folders = [p for p in sorted(ROOT.glob("pst-*")) if p.is_dir()] + [ROOT / "testing"]
    for folder in folders:
        for path in folder.rglob("*"):
            if path.suffix in SUFFIXES and path.is_file():
                relative = path.relative_to(ROOT)
                if "build" in relative.parts:
                    continue
                (target / relative).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(path, target / relative)


def run_check(tree):
    p = subprocess.run([sys.executable, str(tree / "scripts" / "check_layers.py")], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def first(tree, pattern):
    found = sorted(tree.glob(pattern))
    if not found:
        raise SystemExit(f"no file matches {pattern} in the copy")
    return found[0].relative_to(tree).as_posix()


def plants(tree):
    """(what, file, line to add, text the check must print)."""
    format_test = first(tree, "pst-format/tests/**/*_test.cpp")
    # Headers of a higher layer, named as the includes name them.
    messaging = first(tree, "pst-format/include/kelvane/pst-format/messaging/*.hpp").split("/include/", 1)[1]
    export_run = first(tree, "pst-export/include/kelvane/pst-export/run/*.hpp").split("/include/", 1)[1]
    export_private = first(tree, "pst-export/src/message/*.hpp").split("/src/", 1)[1]
    msg_test = first(tree, "pst-msg/tests/**/*_test.cpp")
    return [
        ("a top-level header without a source of its name, up its component's layers",
         "pst-split/include/kelvane/pst-split/mailbox.hpp", '#include "kelvane/pst-split/split_run.hpp"',
         "(mailbox -> run)"),
        ("a header, angle form, up the stack", first(tree, "pst-format/include/kelvane/pst-format/ndb/*.hpp"),
         "#include <kelvane/pst-writer/write_pst.hpp>", "(pst-format -> pst-writer)"),
        ("a header, angle form, up its component's layers", first(tree, "pst-format/include/kelvane/pst-format/le/*.hpp"),
         f"#include <{messaging}>", "(le -> messaging)"),
        ("a source, up its component's layers", first(tree, "pst-export/src/zip/*.cpp"),
         f'#include "{export_run}"', "(zip -> run)"),
        ("a source, a private header of a higher layer", first(tree, "pst-export/src/zip/*.cpp"),
         f'#include "{export_private}"', "(zip -> message)"),
        ("a source, up the stack", first(tree, "pst-msg/src/model/*.cpp"),
         '#include "kelvane/pst-reader/file/input_file.hpp"', "(pst-msg -> pst-reader)"),
        ("a source, an operation onto another", first(tree, "pst-export/src/run/*.cpp"),
         '#include "kelvane/pst-split/part_content.hpp"', "(operation pst-export -> operation pst-split)"),
        ("a test, up the stack", format_test, '#include "kelvane/pst-report/envelope.hpp"',
         "(the tests of pst-format -> pst-report)"),
        ("a test, up the stack through a helper of testing/", msg_test, '#include "viewer_store.hpp"',
         "(the tests of pst-msg -> pst-writer)"),
        ("a test, a component its executable does not link", first(tree, "pst-split/tests/*_test.cpp"),
         '#include "kelvane/pst-merge/merge_run.hpp"', "(the tests of pst-split do not link pst-merge)"),
        ("a helper of testing/", first(tree, "testing/*.hpp"), '#include "kelvane/pst-cli/args.hpp"',
         "(kelvane_testing -> pst-cli)"),
        ("a viewer source, the writer reached through a header of a lower component",
         first(tree, "pst-export/src/view/*.cpp"), '#include "kelvane/pst-split/split_error.hpp"',
         "the view layer of pst-export reads without pst-writer)"),
    ]


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="kv-layers-") as work:
        tree = pathlib.Path(work)
        copy_sources(tree)
        code, output = run_check(tree)
        if code != 0:
            failures.append(f"the clean copy fails the check:\n{output}")
        # Every plant at once (one run of the check for all of them): each
        # must be reported on its own line, naming its file.
        cases = plants(tree)
        for _, relative, line, _ in cases:
            path = tree / relative
            path.write_text(path.read_text(encoding="utf-8") + "\n" + line + "\n", encoding="utf-8")
        cmake = tree / "CMakeLists.txt"
        text = cmake.read_text(encoding="utf-8")
        linked = "kelvane_component(pst-msg DEPS kelvane_pst_format"
        if linked not in text:
            failures.append(f"the copy's CMakeLists.txt has no {linked!r}")
        cmake.write_text(text.replace(linked, linked + " kelvane_pst_split", 1), encoding="utf-8")
        orphan = "pst-split/include/kelvane/pst-split/orphan.hpp"
        (tree / orphan).write_text("#pragma once\n", encoding="utf-8")
        code, output = run_check(tree)
        lines = output.splitlines()
        if code != 1:
            failures.append(f"the planted copy passes the check (exit code {code})")
        for what, relative, line, expected in cases:
            target = line.split(None, 1)[1].strip('"<>')
            wanted = f"{relative}: includes "
            if not any(l.startswith(wanted) and target in l and expected in l for l in lines):
                failures.append(f"{what} ({relative}: {line}) was not reported as {expected}")
        if "CMakeLists.txt: pst-msg links pst-split (pst-msg -> pst-split)" not in lines:
            failures.append("a library linked up the stack was not reported")
        if not any(l.startswith(f"{orphan}: has no layer") for l in lines):
            failures.append("a top-level header without a layer was not reported")
        if failures:
            failures.append(f"the check printed:\n{output}")
    for failure in failures:
        print(failure)
    if failures:
        print(f"check_layers_test: {len(failures)} problem(s)")
        return 1
    print("check_layers_test: the clean tree passes and every planted include is found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
