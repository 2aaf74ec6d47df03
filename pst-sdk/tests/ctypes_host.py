"""A Python host of libkelvane through ctypes, as a host written in Python
loads it: every text it receives is freed with kv_free.

    ctypes_host.py LIBRARY STORE [TOP_ITEMS] [STORE [TOP_ITEMS]]...

For each store: the overview keeps its keys and adds the top folder (the IPM
subtree folder itself, with the messages filed in it; TOP_ITEMS of them when
given), "page" on the top folder lists them, "search" finds every message of
the top folder and the tree, and kv_run's inspection counts them. Paths that
hold a NUL character are refused with status 2, naming their key, and
nothing is written. Prints "ok" when every answer was as expected, else one
line per difference.
"""
import ctypes
import json
import os
import sys
import tempfile

problems = []


def expect(condition, what):
    if not condition:
        problems.append(what)


lib = ctypes.CDLL(sys.argv[1])
lib.kv_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_void_p)]
lib.kv_open.restype = ctypes.c_int32
lib.kv_call.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.kv_call.restype = ctypes.c_int32
lib.kv_run.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
lib.kv_run.restype = ctypes.c_int32
lib.kv_close.argtypes = [ctypes.c_uint64]
lib.kv_close.restype = None
lib.kv_free.argtypes = [ctypes.c_void_p]
lib.kv_free.restype = None


def take(status, text):
    """The status and the text received (None for NULL), the text freed."""
    value = None
    if text.value is not None:
        value = ctypes.string_at(text.value).decode("utf-8")
        lib.kv_free(text)
    return status, value


def kv_open(path):
    handle = ctypes.c_uint64(99)
    text = ctypes.c_void_p()
    status, value = take(lib.kv_open(path.encode("utf-8"), ctypes.byref(handle), ctypes.byref(text)), text)
    return status, handle.value, value


def kv_call(handle, request):
    text = ctypes.c_void_p()
    status, value = take(lib.kv_call(handle, json.dumps(request).encode("utf-8"), ctypes.byref(text)), text)
    return status, json.loads(value)


def kv_run(request):
    text = ctypes.c_void_p()
    status, value = take(lib.kv_run(json.dumps(request).encode("utf-8"), ctypes.byref(text)), text)
    return status, json.loads(value)


def tree_count(folders):
    """The messages a search reads: those of every folder but search folders."""
    return sum((0 if f["search"] else f["count"]) + tree_count(f["folders"]) for f in folders)


def all_count(folders):
    return sum(f["count"] + all_count(f["folders"]) for f in folders)


def check_store(path, top_items):
    status, handle, text = kv_open(path)
    expect(status == 0, f"{path}: kv_open gave {status}: {text}")
    if status != 0:
        return
    overview = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    expect([k for k, _ in overview] == ["store_name", "size_bytes", "wastebasket", "folders", "top_folder"],
           f"{path}: overview keys {[k for k, _ in overview]}")
    top_pairs = dict(overview)["top_folder"]
    expect([k for k, _ in top_pairs] == ["nid", "name", "count", "unread", "search"],
           f"{path}: top folder keys {[k for k, _ in top_pairs]}")
    overview = json.loads(text)
    top = overview["top_folder"]
    if top_items is not None:
        expect(top["count"] == top_items, f"{path}: top folder count {top['count']}, expected {top_items}")

    status, page = kv_call(handle, {"op": "page", "folder": top["nid"], "limit": 1000})
    expect(status == 0, f"{path}: page on the top folder gave {status}: {page}")
    if status == 0:
        expect(page["total"] == top["count"] and len(page["items"]) == top["count"],
               f"{path}: top folder page {page}")
    status, found = kv_call(handle, {"op": "search", "limit": 1000})
    expected = top["count"] + tree_count(overview["folders"])
    expect(status == 0 and found["matched"] == expected, f"{path}: search matched {found}, expected {expected}")
    if status == 0:
        at_top = [hit for hit in found["items"] if hit["folder"] == top["nid"]]
        expect(len(at_top) == top["count"] and all(h["folder_name"] == top["name"] for h in at_top),
               f"{path}: search hits of the top folder {at_top}")
    lib.kv_close(handle)

    status, report = kv_run({"op": "inspect", "input": path})
    expect(status in (0, 3), f"{path}: inspect gave {status}")
    store = report.get("store") or {}
    expect(store.get("top_folder", {}).get("items") == top["count"], f"{path}: inspect's top folder {store}")
    expect(list(store.keys()) == ["name", "folder_count", "item_count", "folders", "top_folder"],
           f"{path}: inspect's store keys {list(store.keys())}")
    expect(store.get("item_count") == top["count"] + all_count(overview["folders"]),
           f"{path}: inspect's item count {store.get('item_count')}")

    nul = "contains a NUL character, which no path or argument can hold"
    status, refused = kv_run({"op": "inspect", "input": path + "\0.old"})
    expect(status == 2 and refused == {"error": {"code": "PST-U001", "message": "inspect: input: " + nul}},
           f"{path}: input with a NUL gave {status}: {refused}")
    with tempfile.TemporaryDirectory() as out:
        for op, extra in (("export", {"format": "eml"}), ("convert", {}), ("repair", {})):
            request = {"op": op, "input": path, "out": os.path.join(out, "copy") + "\0.new"}
            request.update(extra)
            status, refused = kv_run(request)
            expect(status == 2 and refused == {"error": {"code": "PST-U001", "message": f"{op}: out: " + nul}},
                   f"{path}: {op} out with a NUL gave {status}: {refused}")
        expect(os.listdir(out) == [], f"{path}: written beside the refused outputs: {os.listdir(out)}")


args = sys.argv[2:]
while args:
    store = args.pop(0)
    items = int(args.pop(0)) if args and args[0].isdigit() else None
    check_store(store, items)
print("\n".join(problems) if problems else "ok")
