"""The independent PST readers, run black-box for the tests' scripts.

pffinfo and pffexport (pff-tools), readpst (pst-utils) and pypff
(python3-pypff, which Debian installs for /usr/bin/python3). Each function
runs its reader and hands back what it printed and where it wrote; what a
listing means stays with the script that reads it.

A script finds this module through its own path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
    import independent_readers as readers
"""
import os
import shutil
import subprocess

# The name pypff and pffexport give the IPM subtree.
IPM_SUBTREE = "Top of Outlook data file"


def installed(tool):
    """Whether `tool` is on the PATH."""
    return shutil.which(tool) is not None


def run(cmd, cwd=None, timeout=None):
    """(exit status, stdout, stderr) of `cmd`, the outputs decoded as UTF-8
    with replacement characters."""
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", errors="replace"), p.stderr.decode("utf-8", errors="replace")


def pffinfo(path):
    """(status, stdout, stderr) of `pffinfo PATH`."""
    return run(["pffinfo", path])


def pffexport(path, target, formats="all", timeout=None):
    """Runs `pffexport -q [-f FORMATS] -m all -t TARGET PATH` (FORMATS None:
    pffexport's default) and returns (status, stdout, stderr, the directory
    it exported the folder tree into: TARGET + ".export"). Its other trees
    are TARGET + ".orphans" and TARGET + ".recovered"."""
    cmd = ["pffexport", "-q"]
    if formats:
        cmd += ["-f", formats]
    cmd += ["-m", "all", "-t", target, path]
    status, out, err = run(cmd, timeout=timeout)
    return status, out, err, target + ".export"


def readpst(path, target):
    """Runs `readpst -j 0 -S -8 -o TARGET PATH` (TARGET created first) and
    returns (status, stdout, stderr). One job: readpst's parallel jobs skip
    items at random. -S writes every item to its own numbered file (its
    attachments beside it as "N-name"), -8 as UTF-8."""
    os.makedirs(target, exist_ok=True)
    return run(["readpst", "-j", "0", "-S", "-8", "-o", target, path])


def readpst_folders(target):
    """(folder path below the store's top folder, directory, file names) for
    every directory readpst wrote below TARGET. Its first level is named after
    the store's display name, so the path leaves it out ("." for the top)."""
    for dirpath, _, filenames in os.walk(target):
        parts = os.path.relpath(dirpath, target).split(os.sep)
        yield os.sep.join(parts[1:]) or ".", dirpath, filenames


def open_pypff(path):
    """The store at `path`, opened with pypff (ImportError without it)."""
    import pypff

    store = pypff.file()
    store.open(path)
    return store


def pypff_ipm_subtree(store):
    """The IPM subtree of an opened pypff store (the root folder's child of
    that name), or None."""
    root = store.get_root_folder()
    found = None
    for i in range(root.number_of_sub_folders):
        sub = root.get_sub_folder(i)
        if sub.name == IPM_SUBTREE:
            found = sub
    return found
