"""Prints the folder tree below a PST's root folder as pypff reads it:
a JSON list of {"name", "items", "folders"} objects."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing"))
import independent_readers as readers  # noqa: E402


def walk(folder):
    out = []
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        out.append({"name": sub.name or "", "items": sub.number_of_sub_messages, "folders": walk(sub)})
    return out


f = readers.open_pypff(sys.argv[1])
print(json.dumps(walk(f.get_root_folder())))
