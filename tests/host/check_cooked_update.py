"""An independent look at a cooked 3D object layer in a document store after
a partial update (python's urllib against the store's HTTP API; the Draco
geometry decoded by draco_decoder and by draco3d, the reader's decoder).

  check_cooked_update.py URL DB DELETED MODIFIED [EXPECTED]

DELETED: blank-separated ids of deleted features. MODIFIED: JSON
{"key": attribute key of a Float64 attribute, "values": {"ID": value}}.
Every node reached from the root through the node pages' "children" must
hold no deleted id in its plain geometry, Draco geometry, object id
attribute buffer or feature document; the four list the same features in
the same order; the root's obb covers its children's; the node page record's counts follow the geometry (feature
count of the plain header, vertex count of the Draco geometry); a node
without features is no one's child; no node, reached or not, holds a
deleted id in any of those four (a detached node's resources stay in the
store, and an emptied node keeps no Draco geometry); modified values read back; the records
are numbered 0.. without a gap; the EXPECTED ids (blank-separated) are held
by reached nodes. Prints the
problems and a summary line; exit 1 when there is a problem.
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
DRACO_IDS = os.path.join(HERE, "..", "i3s", "reader", "draco_feature_ids.mjs")
sys.path.insert(0, os.path.join(HERE, "..", "jobs"))
from check_partial_update import get, plain_ids, q  # noqa: E402


def position_box(b, v):
    """The bounding box of a plain geometry buffer's positions."""
    xyz = struct.unpack_from(f"<{3 * v}f", b, 8)
    return [[min(xyz[k::3]) for k in range(3)], [max(xyz[k::3]) for k in range(3)]]


def fixed_values(b, code, size):
    """The values of an attribute buffer of a fixed-size type."""
    n = struct.unpack_from("<I", b, 0)[0]
    start = 8 if size == 8 else 4
    if len(b) != start + size * n:
        raise ValueError(f"attribute buffer of {len(b)} bytes does not hold {n} values of {size} bytes")
    return list(struct.unpack_from(f"<{n}{code}", b, start))


def object_ids(b):
    n = struct.unpack_from("<I", b, 0)[0]
    return fixed_values(b, "I", 4) if len(b) == 4 + 4 * n else fixed_values(b, "Q", 8)


def draco3d(files, problems):
    """The reader's decoding of each Draco file (a dict per file)."""
    if not files:
        return []
    r = subprocess.run(["node", DRACO_IDS, *files], capture_output=True, text=True)
    if r.returncode != 0:
        problems.append(f"draco3d: {r.stderr}")
    return [json.loads(line) for line in r.stdout.splitlines()]


def degree_box(obb, thickness=0.0):
    """The lon/lat/height box of an obb turned east-north-up (half sizes in
    metres), or the axis box of an unturned one; thickness is taken off the
    half sizes (the writer gives a flat box 0.01 of them)."""
    c, h = obb["center"], [max(x - thickness, 0.0) for x in obb["halfSize"]]
    if obb.get("quaternion", [0, 0, 0, 1]) in ([0, 0, 0, 1], [0.0, 0.0, 0.0, 1.0]):
        scale = [1.0, 1.0, 1.0]
    else:
        scale = [111319.49079327357 * math.cos(math.radians(c[1])), 111319.49079327357, 1.0]
    return [[c[k] - h[k] / scale[k] for k in range(3)], [c[k] + h[k] / scale[k] for k in range(3)]]


def covers(outer, inner, eps=1e-7):
    return all(outer[0][k] <= inner[0][k] + eps and inner[1][k] <= outer[1][k] + eps for k in range(3))


def unreached_problems(base, db, deleted, records, reached, folder):
    """Deleted ids in the resources of the nodes a reader does not reach."""
    problems, dracos = [], {}
    for i, r in sorted(records.items()):
        g = r.get("mesh", {}).get("geometry")
        if i in reached or g is None:
            continue
        node = str(g["resource"])
        doc = "nodes_" + node + "_resources"
        try:
            att = json.loads(get(f"{base}/{q(db)}/{q(doc)}")).get("_attachments", {})
        except urllib.error.HTTPError:
            continue
        data = lambda n: get(f"{base}/{q(db)}/{q(doc)}/{q(n)}")
        ids = []
        if f"nodes_{node}_geometries_0" in att:
            ids = plain_ids(data(f"nodes_{node}_geometries_0"))[1]
            if deleted & set(ids):
                problems.append(f"plain geometry of unreached node {node} holds {deleted & set(ids)}")
        if f"nodes_{node}_attributes_f_0_0" in att:
            oid = set(object_ids(data(f"nodes_{node}_attributes_f_0_0")))
            if deleted & oid:
                problems.append(f"object id buffer of unreached node {node} holds {deleted & oid}")
        try:
            fd = json.loads(get(f"{base}/{q(db)}/{q('nodes_' + node + '_features_0')}"))
            held = deleted & {e.get("id") for e in fd.get("featureData", [])}
            if held:
                problems.append(f"feature document of unreached node {node} holds {held}")
        except urllib.error.HTTPError:
            pass
        name = f"nodes_{node}_geometries_1"
        if name in att:
            if not ids:
                problems.append(f"node {node} holds no feature but keeps its Draco geometry")
            path = os.path.join(folder, "unreached-" + node + ".drc")
            open(path, "wb").write(data(name))
            dracos[path] = node
    for d in draco3d(dracos, problems):
        held = deleted & set(d.get("featureIds") or [])
        if held:
            problems.append(f"Draco geometry of unreached node {dracos[d['file']]} holds {held}")
    return problems


def main(base, db, deleted, modified, expected=""):
    deleted = {int(t) for t in deleted.split()}
    expected = {int(t) for t in expected.split()}
    found = set()
    modified = json.loads(modified)
    key, values = modified.get("key"), {int(k): v for k, v in modified.get("values", {}).items()}
    problems = []
    records = {}
    page = 0
    while True:
        try:
            nodes = json.loads(get(f"{base}/{q(db)}/nodepage_{page}"))["nodes"]
        except urllib.error.HTTPError:
            break
        for r in nodes:
            records[r["index"]] = r
        page += 1
    if sorted(records) != list(range(len(records))):
        problems.append(f"node page records are not numbered 0..{len(records) - 1}: {sorted(records)}")
    # The nodes a reader reaches from the root.
    reached, todo = [], [0]
    while todo and len(reached) <= len(records):
        i = todo.pop()
        if i in reached or i not in records:
            continue
        reached.append(i)
        todo.extend(records[i].get("children", []))
    # Readers cull a subtree by its root's volume: the root's covers the
    # volumes of its children (after an appending cook too).
    root = records.get(0, {})
    for c in root.get("children", []):
        if c in records and "obb" in root and "obb" in records[c]:
            if not covers(degree_box(root["obb"]), degree_box(records[c]["obb"], 0.01)):
                problems.append(f"the root's obb {root['obb']} does not cover child {c}'s {records[c]['obb']}")
    seen_values = {}
    dracos = {}
    with tempfile.TemporaryDirectory() as t:
        for i in reached:
            g = records[i].get("mesh", {}).get("geometry")
            if g is None:
                continue
            node = str(g["resource"])
            res = json.loads(get(f"{base}/{q(db)}/{q('nodes_' + node + '_resources')}"))
            att = res.get("_attachments", {})
            data = lambda n: get(f"{base}/{q(db)}/{q('nodes_' + node + '_resources')}/{q(n)}")
            plain = data(f"nodes_{node}_geometries_0")
            v, ids = plain_ids(plain)
            f = len(ids)
            found |= set(ids)
            if f == 0:
                problems.append(f"node {node} is reached but holds no feature")
                continue
            if deleted & set(ids):
                problems.append(f"plain geometry of node {node} holds {deleted & set(ids)}")
            if g.get("featureCount") != f:
                problems.append(f"node page record {i}: featureCount {g.get('featureCount')}, plain geometry {f}")
            oid = object_ids(data(f"nodes_{node}_attributes_f_0_0"))
            if oid != ids:
                problems.append(f"object id buffer of node {node} {oid}, plain geometry {ids}")
            fd = json.loads(get(f"{base}/{q(db)}/{q('nodes_' + node + '_features_0')}"))
            if [e.get("id") for e in fd.get("featureData", [])] != ids:
                problems.append(f"feature document of node {node} does not list {ids}")
            if key and f"nodes_{node}_attributes_{key}_0" in att:
                for fid, value in zip(ids, fixed_values(data(f"nodes_{node}_attributes_{key}_0"), "d", 8)):
                    if fid in values:
                        seen_values.setdefault(fid, []).append(value)
            name = f"nodes_{node}_geometries_1"
            if name in att:
                path = os.path.join(t, node + ".drc")
                open(path, "wb").write(data(name))
                dracos[path] = (i, node, ids, v, position_box(plain, v) if v else None)
                r = subprocess.run(["draco_decoder", "-i", path, "-o", path + ".obj"], capture_output=True, text=True)
                if r.returncode != 0:
                    problems.append(f"Draco geometry of node {node} does not decode: {r.stdout} {r.stderr}")
        if dracos:
            for d in draco3d(dracos, problems):
                i, node, ids, v, box = dracos[d["file"]]
                if not d["ok"]:
                    problems.append(f"draco3d cannot decode node {node}: {d.get('error')}")
                    continue
                if d.get("featureIds") != ids:
                    problems.append(f"Draco geometry of node {node} holds {d.get('featureIds')}, plain {ids}")
                if records[i]["mesh"]["geometry"].get("vertexCount") != d["points"]:
                    problems.append(f"node page record {i}: vertexCount {records[i]['mesh']['geometry'].get('vertexCount')}, "
                                    f"Draco geometry {d['points']}")
                # The positions a reader takes from the Draco geometry are those
                # of the plain buffer, up to a few quantisation steps (the
                # compressed geometry drops only degenerate triangles, whose
                # corners other triangles share in these prisms).
                if box and d.get("box"):
                    if any(abs(d["box"][e][k] - box[e][k]) > 4 * d["step"][k] + 1e-6 for e in range(2) for k in range(3)):
                        problems.append(f"Draco positions of node {node} span {d['box']}, the plain buffer's {box}")
                if d["faces"] > v // 3:
                    problems.append(f"Draco geometry of node {node}: {d['faces']} faces, the plain buffer {v // 3}")
        problems += unreached_problems(base, db, deleted, records, reached, t)
    for fid, value in values.items():
        got = seen_values.get(fid)
        if not got or any(abs(x - value) > 1e-9 for x in got):
            problems.append(f"feature {fid}: {key} reads {got}, not {value}")
    if expected - found:
        problems.append(f"no reached node holds {sorted(expected - found)}")
    for p in problems:
        print(p)
    print(f"{len(records)} node page records, {len(reached)} reached, {len(dracos)} Draco geometries")
    return 1 if problems or not dracos else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
