"""An independent reader of a cooked cloud store bucket: curl's own
--aws-sigv4 fetches every object that the package's resources map to;
the bodies (gunzipped when stored so) must equal the package's, documents
as JSON, and the objects carry their documented name and content type.

  check_s3.py package ENDPOINT BUCKET CURLCONFIG
CURLCONFIG holds the keys (user = "ID:SECRET"), so they stay off the command line.
"""
import gzip
import json
import os
import subprocess
import sys
import tempfile
import zipfile

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def fetch(endpoint, bucket, key, config):
    with tempfile.TemporaryDirectory() as d:
        body, head = os.path.join(d, "b"), os.path.join(d, "h")
        rc = subprocess.run(["curl", "-s", "-K", config, "--aws-sigv4", "aws:amz:us-east-1:s3",
                             "-H", "x-amz-content-sha256: " + EMPTY, "-D", head, "-o", body,
                             "-w", "%{http_code}", f"{endpoint}/{bucket}/{key}"],
                            capture_output=True, text=True)
        status = rc.stdout.strip()
        headers = {}
        if os.path.exists(head):
            for line in open(head, encoding="latin-1"):
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
        data = open(body, "rb").read() if os.path.exists(body) else b""
        return status, headers, data


def main(package, endpoint, bucket, config):
    z = zipfile.ZipFile(package)
    problems, checked = [], 0
    for n in z.namelist():
        parts = n.split("/")
        data = z.read(n)
        if n.endswith(".gz"):
            data = gzip.decompress(data)
        stem = parts[-1].split(".")[0]
        key, name, ctype, doc = None, None, None, False
        if parts[0] == "nodes" and len(parts) >= 3:
            node = parts[1]
            if parts[2].startswith("3dNodeIndexDocument"):
                key, name, ctype, doc = f"nodes/{node}", "3dNodeIndexDocument.json", "application/json", True
            elif parts[2] == "geometries":
                key, name, ctype = f"nodes/{node}/geometries/{stem}", stem + ".bin", "application/octet-stream"
            elif parts[2] == "attributes":
                key, name, ctype = f"nodes/{node}/attributes/{parts[3]}/{stem}", stem + ".bin", "application/octet-stream"
            elif parts[2] == "textures":
                ext = parts[3].split(".")[1]
                t = {"jpg": ("image/jpeg", ".jpg"), "png": ("image/png", ".png")}.get(ext, ("application/octet-stream", ".bin"))
                key, name, ctype = f"nodes/{node}/textures/{stem}", stem + t[1], t[0]
            elif parts[2] == "shared":
                key, name, ctype, doc = f"nodes/{node}/shared", "sharedResource.json", "application/json", True
            elif parts[2] == "features":
                key, name, ctype, doc = f"nodes/{node}/features/0", "0.json", "application/json", True
        elif parts[0] == "statistics":
            key, name, ctype, doc = f"statistics/{parts[1]}/0", "filename%3D0.json.gz", "application/json", True
        elif parts[0] == "nodepages":
            key, name, ctype, doc = f"nodepages/{stem}", None, "application/json", True
        if key is None:
            continue
        status, headers, body = fetch(endpoint, bucket, key, config)
        if status != "200":
            problems.append(f"{n}: {key} status {status}")
            continue
        if headers.get("content-encoding") == "gzip":
            body = gzip.decompress(body)
        same = json.loads(body) == json.loads(data) if doc else body == data
        if not same:
            problems.append(f"{n}: {key} differs")
        if name is not None and headers.get("x-amz-meta-name") != name:
            problems.append(f"{n}: {key} name {headers.get('x-amz-meta-name')}, expected {name}")
        if not headers.get("content-type", "").startswith(ctype):
            problems.append(f"{n}: {key} type {headers.get('content-type')}, expected {ctype}")
        if ctype.startswith("image/") and headers.get("content-encoding") == "gzip":
            problems.append(f"{n}: {key} image gzipped")
        checked += 1
    for p in problems:
        print(p)
    print("checked", checked)
    return 1 if problems or checked < 20 else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
