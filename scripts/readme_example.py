#!/usr/bin/env python3
"""Runs the README's ctypes example (the python block after the marker line
"ctypes example") against the built library, on a store the project's own
builder writes and on a path that names nothing, under /usr/bin/python3.
Both must run to the end; the first must print the store's overview.
  readme_example.py README.md LIBRARY_DIR MAKE_SAMPLE_STORE"""
import os
import re
import subprocess
import sys
import tempfile

readme, library_dir, make_store = sys.argv[1:4]
text = open(readme, encoding="utf-8").read()
found = re.search(r"<!-- ctypes example[^\n]*-->\n```python\n(.*?)```", text, re.S)
if not found:
    sys.exit("the README has no ctypes example")
with tempfile.TemporaryDirectory() as work:
    script = os.path.join(work, "demo.py")
    open(script, "w", encoding="utf-8").write(found.group(1))
    store = os.path.join(work, "sample.pst")
    subprocess.run([make_store, store], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, LD_LIBRARY_PATH=library_dir)
    ran = subprocess.run(["/usr/bin/python3", script, store], env=env, capture_output=True, text=True)
    print(ran.stdout, ran.stderr, end="")
    if ran.returncode != 0 or "inspect: 0 passed" not in ran.stdout or " bytes, " not in ran.stdout:
        sys.exit("the example failed on a store")
    ran = subprocess.run(["/usr/bin/python3", script, os.path.join(work, "nowhere.pst")], env=env,
                         capture_output=True, text=True)
    print(ran.stdout, ran.stderr, end="")
    if ran.returncode != 0 or "inspect: 1 failed" not in ran.stdout or "No such file" not in ran.stdout:
        sys.exit("the example failed on a missing file")
print("the README's ctypes example runs")
