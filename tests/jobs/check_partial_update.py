"""An independent look at a partially updated cache in a document store
(python's urllib against the store's HTTP API, draco_decoder for the
compressed geometry).

  check_partial_update.py URL DB DELETED EXPECTED

DELETED: blank-separated ids that no plain geometry, object id attribute
buffer or feature document may hold, and a node whose plain geometry holds
no feature keeps no compressed geometry. EXPECTED: JSON {"NODE": [features,
vertices]} of node page records, and "children" {"NODE": [...]}.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request


def get(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.read()


def q(s):
    return urllib.parse.quote(s, safe="")


def plain_ids(b):
    v, f = struct.unpack_from("<II", b, 0)
    rest = len(b) - (8 + 36 * v)
    off = 8 + 36 * v + (0 if rest == 16 * f else 8 * v)
    if 8 + 36 * v + 16 * f != len(b) and 8 + 44 * v + 16 * f != len(b):
        raise ValueError(f"geometry of {len(b)} bytes does not match V={v} F={f}")
    return v, list(struct.unpack_from(f"<{f}Q", b, off))


def main(base, db, deleted, expected):
    deleted = {int(t) for t in deleted.split()}
    expected = json.loads(expected)
    problems = []
    rows = json.loads(get(f"{base}/{q(db)}/_all_docs"))["rows"]
    plain = {}
    compressed = set()
    for row in rows:
        doc_id = row["id"]
        doc = json.loads(get(f"{base}/{q(db)}/{q(doc_id)}"))
        for name in doc.get("_attachments", {}):
            data = get(f"{base}/{q(db)}/{q(doc_id)}/{q(name)}")
            if name.endswith("_geometries_0"):
                v, ids = plain_ids(data)
                plain[name.split("_")[1]] = (v, ids)
                if deleted & set(ids):
                    problems.append(f"{name} holds {deleted & set(ids)}")
            elif name.endswith("_attributes_f_0_0"):
                n = struct.unpack_from("<I", data, 0)[0]
                ids = set(struct.unpack_from(f"<{n}Q", data, 8))
                if deleted & ids:
                    problems.append(f"{name} holds {deleted & ids}")
            elif name.endswith("_geometries_1"):
                compressed.add(name.split("_")[1])
                with tempfile.TemporaryDirectory() as t:
                    src, dst = os.path.join(t, "g.drc"), os.path.join(t, "g.obj")
                    open(src, "wb").write(data)
                    r = subprocess.run(["draco_decoder", "-i", src, "-o", dst], capture_output=True, text=True)
                    if r.returncode != 0:
                        problems.append(f"{name} does not decode: {r.stdout} {r.stderr}")
                    else:
                        faces = sum(1 for line in open(dst) if line.startswith("f "))
                        node = name.split("_")[1]
                        if node in plain and faces != plain[node][0] // 3:
                            problems.append(f"{name}: {faces} faces, the plain buffer {plain[node][0] // 3}")
        if doc_id.endswith("_features_0"):
            ids = {e.get("id") for e in doc.get("featureData", [])}
            if deleted & ids:
                problems.append(f"{doc_id} holds {deleted & ids}")
    for node in sorted(compressed):
        if node in plain and not plain[node][1]:
            problems.append(f"node {node} holds no feature but keeps its compressed geometry")
    page = json.loads(get(f"{base}/{q(db)}/nodepage_0"))["nodes"]
    for node, (features, vertices) in expected.get("counts", {}).items():
        g = page[int(node)]["mesh"]["geometry"]
        if (g["featureCount"], g["vertexCount"]) != (features, vertices):
            problems.append(f"node page record {node}: {g['featureCount']}, {g['vertexCount']}")
    for node, children in expected.get("children", {}).items():
        if page[int(node)].get("children") != children:
            problems.append(f"node page record {node} children {page[int(node)].get('children')}")
    for p in problems:
        print(p)
    print(f"{len(rows)} documents, {len(plain)} plain geometries")
    return 1 if problems or not plain else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
