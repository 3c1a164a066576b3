"""An independent reader of a cooked document store database (python's
urllib against the store's HTTP API).

  check_couch.py package URL DB     every resource of the package is in DB:
                                    the same bytes for binaries (after
                                    gunzip), the same JSON for documents,
                                    the content types of the attachments
  check_couch.py same URL DB1 DB2   both databases hold the same documents
                                    and attachments
"""
import base64
import gzip
import json
import sys
import urllib.parse
import urllib.request


def get(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.read(), r.headers.get("Content-Type", "")


def quote(s):
    return urllib.parse.quote(s, safe="")


def document(base, db, doc_id):
    body, _ = get(f"{base}/{quote(db)}/{quote(doc_id)}")
    d = json.loads(body)
    return {k: v for k, v in d.items() if not k.startswith("_")}


def attachment(base, db, doc_id, name):
    return get(f"{base}/{quote(db)}/{quote(doc_id)}/{quote(name)}")


def check_package(package, base, db):
    import zipfile
    z = zipfile.ZipFile(package)
    problems, seen = [], {"documents": 0, "attachments": 0, "statistics": 0, "nodepages": 0}
    for n in z.namelist():
        parts = n.split("/")
        data = z.read(n)
        if n.endswith(".gz"):
            data = gzip.decompress(data)
        stem = parts[-1].split(".")[0]
        target = None
        if parts[0] == "nodes" and len(parts) >= 3:
            node = parts[1]
            if parts[2].startswith("3dNodeIndexDocument"):
                target = ("doc", f"nodes_{node}")
            elif parts[2] == "geometries":
                target = ("att", f"nodes_{node}_geometries_{stem}", "application/octet-stream")
            elif parts[2] == "attributes":
                target = ("att", f"nodes_{node}_attributes_{parts[3]}_{stem}", "application/octet-stream")
            elif parts[2] == "textures":
                kind = parts[3].split(".")[1]
                ctype = {"jpg": "image/jpg", "png": "image/png"}.get(kind, "application/octet-stream")
                target = ("att", f"nodes_{node}_textures_{stem}", ctype)
            elif parts[2] == "shared":
                target = ("doc", f"nodes_{node}_shared")
            elif parts[2] == "features":
                target = ("doc", f"nodes_{node}_features_0")
            if target and target[0] == "att":
                target = ("att", f"nodes_{node}_resources", target[1], target[2])
        elif parts[0] == "statistics":
            target = ("doc", f"statistics_{parts[1]}")
            seen["statistics"] += 1
        elif parts[0] == "nodepages":
            target = ("doc", f"nodepage_{stem}")
            seen["nodepages"] += 1
        if target is None:
            continue
        try:
            if target[0] == "doc":
                stored = document(base, db, target[1])
                if stored != json.loads(data.decode("utf-8")):
                    problems.append(f"{n}: document {target[1]} differs: {json.dumps(stored)[:300]} / {data[:300]}")
                if parts[0] == "statistics" and "stats" not in stored:
                    problems.append(f"{n}: no stats member")
                seen["documents"] += 1
            else:
                body, ctype = attachment(base, db, target[1], target[2])
                if body != data:
                    problems.append(f"{n}: attachment {target[1]}/{target[2]} differs ({len(body)} and {len(data)} bytes)")
                if not ctype.startswith(target[3]):
                    problems.append(f"{n}: content type {ctype}, expected {target[3]}")
                seen["attachments"] += 1
        except Exception as e:  # a missing resource
            problems.append(f"{n}: {target} {e}")
    for p in problems:
        print(p)
    print(json.dumps(seen))
    if not seen["statistics"] or not seen["nodepages"] or not seen["attachments"]:
        print("nothing compared")
        return 1
    return 1 if problems else 0


def everything(base, db):
    body, _ = get(f"{base}/{quote(db)}/_all_docs?include_docs=true&attachments=true")
    out = {}
    for row in json.loads(body)["rows"]:
        d = row["doc"]
        atts = {k: (v.get("content_type"), base64.b64decode(v["data"])) for k, v in d.get("_attachments", {}).items()}
        out[row["id"]] = ({k: v for k, v in d.items() if not k.startswith("_")}, atts)
    return out


def check_same(base, a, b):
    x, y = everything(base, a), everything(base, b)
    if x != y:
        print(f"differ: {sorted(set(x) ^ set(y))} or content")
        return 1
    print(f"same {len(x)} documents")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "same":
        sys.exit(check_same(sys.argv[2], sys.argv[3], sys.argv[4]))
    sys.exit(check_package(sys.argv[1], sys.argv[2], sys.argv[3]))
