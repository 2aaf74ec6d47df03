#!/usr/bin/env python3
"""Holds scripts/setup.sh to what the tests run: every program a test looks
for or calls, and every Python module a test script imports from outside the
standard library, must come from a Debian package that setup.sh installs (or
from one those packages depend on, or from an essential package).

The programs are found in the test sources themselves: the names given to
have_command("..."), the programs started through std::system, command_output
and command_lines, and the commands of the shell scripts the tests run
(tests/*.sh); the modules in the Python scripts beside the tests and in the
`-c 'import ...'` probes. A program or module that is not on this machine
cannot be traced to its package: that fails when CI is set and is listed as
skipped otherwise."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "while", "until", "case", "esac", "set", "trap",
    "echo", "exec", "cd", "shift", "export", "local", "return", "exit", "read", "test", "printf", "true", "false",
    "command", "[", "[[", "{", "}", "!", "sh", "bash", "env", "eval", ".", "source", "wait", "kill",
}


def test_files():
    """Every file of the tests: tests/ of each component and testing/."""
    for top in sorted(os.listdir(ROOT)):
        for sub in ("tests", ""):
            base = os.path.join(ROOT, top, sub) if sub else os.path.join(ROOT, top)
            if sub == "" and top != "testing":
                continue
            if not os.path.isdir(base):
                continue
            for folder, _, names in os.walk(base):
                for name in sorted(names):
                    yield os.path.join(folder, name)


def shell_commands(text):
    """The commands a shell script runs: the first word of each command and
    of each $( ) inside one, past `exec`, `command -v` names included."""
    found = set(re.findall(r"command -v ([A-Za-z0-9_.+-]+)", text))
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pieces = [line] + re.findall(r"\$\(\s*([^)]*)", line)
        for piece in pieces:
            for part in re.split(r"\|\||&&|[|;]", piece):
                words = part.split()
                while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or words[0] in ("exec", "!")):
                    words = words[1:]
                if not words:
                    continue
                word = words[0]
                if word in SHELL_WORDS or not re.match(r"^[a-z][a-z0-9_.+-]*$", word):
                    continue
                found.add(word)
    return found


def needs():
    programs, modules = set(), set()
    for path in test_files():
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        if path.endswith((".cpp", ".hpp")):
            programs.update(re.findall(r'have_command\("([^"]+)"\)', text))
            for call in re.findall(r'(?:std::system|command_output|command_lines)\(\s*"([^"]*)', text):
                word = call.split(" ")[0]
                if word == PYTHON:
                    continue
                if re.match(r"^[a-z][a-z0-9_.+-]*$", word) and word not in SHELL_WORDS:
                    programs.add(word)
            modules.update(re.findall(r"-c 'import ([A-Za-z0-9_]+)'", text))
        elif path.endswith(".sh"):
            programs.update(shell_commands(text))
        elif path.endswith(".py"):
            for line in text.splitlines():
                m = re.match(r"^\s*(?:import|from)\s+([A-Za-z0-9_]+)", line)
                if m:
                    modules.add(m.group(1))
    return programs, modules


def setup_packages():
    text = open(os.path.join(ROOT, "scripts", "setup.sh"), encoding="utf-8").read()
    block = re.search(r"packages=\((.*?)\)", text, re.S)
    return set(re.sub(r"#[^\n]*", "", block.group(1)).split())


def installed_graph():
    """Installed packages: what each depends on (Depends and Pre-Depends,
    alternatives included), what each provides, and the essential ones."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Status}\t${Essential}\t${Depends}, ${Pre-Depends}\t${Provides}\n"],
                         capture_output=True, text=True, check=True).stdout
    depends, provided_by, essential = {}, {}, set()
    for line in out.splitlines():
        name, status, is_essential, deps, provides = (line.split("\t") + [""] * 5)[:5]
        if "install ok installed" not in status:
            continue
        depends[name] = {re.split(r"[\s:(]", d.strip())[0] for d in re.split(r"[,|]", deps) if d.strip()}
        for p in re.split(r",", provides):
            if p.strip():
                provided_by.setdefault(re.split(r"[\s(]", p.strip())[0], set()).add(name)
        if is_essential == "yes":
            essential.add(name)
    return depends, provided_by, essential


def closure(roots, depends, provided_by):
    seen, work = set(), list(roots)
    while work:
        name = work.pop()
        for real in {name} | provided_by.get(name, set()):
            if real in seen:
                continue
            seen.add(real)
            work.extend(depends.get(real, ()))
    return seen


def owner(path):
    done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return done.stdout.split(":")[0].split(",")[0].strip()


def program_owner(name):
    # With /bin merged into /usr/bin the package database may name either.
    for folder in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            found = owner(path) or owner(os.path.realpath(path))
            if found:
                return found
    return None


def module_owner(name):
    done = subprocess.run([PYTHON, "-c", f"import {name}, sys; print(getattr({name}, '__file__', None) or '')"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None, False
    path = done.stdout.strip()
    # The standard library (and modules built into the interpreter) come with python3.
    if not path or "dist-packages" not in path:
        return "python3", True
    return owner(path), True


def main():
    in_ci = bool(os.environ.get("CI"))
    listed = setup_packages()
    depends, provided_by, essential = installed_graph()
    covered = closure(listed | essential, depends, provided_by)
    programs, modules = needs()
    own = {os.path.splitext(n)[0] for n in os.listdir(os.path.join(ROOT, "scripts"))}
    failures, skipped = [], []
    for kind, names, find in (("program", programs, program_owner), ("module", modules, None)):
        for name in sorted(names):
            if kind == "module":
                package, present = module_owner(name)
                if not present:
                    # A module of the project's own test scripts, or one that is missing.
                    if os.path.exists(os.path.join(ROOT, "testing", name + ".py")) or any(
                            name + ".py" in files for _, _, files in os.walk(ROOT)):
                        continue
            else:
                if name in own:
                    continue
                package = find(name)
                present = package is not None
            if not present:
                (failures if in_ci else skipped).append(f"{kind} {name}: not on this machine")
                continue
            if package is None:
                failures.append(f"{kind} {name}: no Debian package owns it")
            elif package not in covered:
                failures.append(f"{kind} {name}: from package {package}, which scripts/setup.sh does not install")
    for s in skipped:
        print("skipped:", s)
    for f in failures:
        print("missing:", f, file=sys.stderr)
    print("programs:", " ".join(sorted(programs)))
    print("modules:", " ".join(sorted(modules)))
    print(f"{len(programs)} programs and {len(modules)} modules the tests need; {len(failures)} not installed by setup.sh")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
