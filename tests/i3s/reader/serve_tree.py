"""Serves a scene layer folder tree at the I3S REST paths (layers/0,
layers/0/nodepages/N, layers/0/nodes/N/geometries/0, ...) on 127.0.0.1 with
the .gz files decompressed. Prints the port, then serves until killed.
Usage: serve_tree.py <folder>"""
import gzip
import http.server
import os
import re
import sys

ROOT = os.path.realpath(sys.argv[1])

RULES = [
    (r"", ["3dSceneLayer.json.gz"]),
    (r"nodepages/\d+", ["{}.json.gz"]),
    (r"nodes/[^/]+", ["{}/3dNodeIndexDocument.json.gz"]),
    (r"nodes/[^/]+/geometries/\d+", ["{}.bin.gz"]),
    (r"nodes/[^/]+/attributes/[^/]+/\d+", ["{}.bin.gz"]),
    (r"nodes/[^/]+/features/\d+", ["{}.json.gz"]),
    (r"nodes/[^/]+/shared", ["{}/sharedResource.json.gz"]),
    (r"nodes/[^/]+/textures/0", ["{}.jpg", "{}.png", "{}_0.jpg", "{}_0.png"]),
    (r"nodes/[^/]+/textures/[^/]+", ["{}.jpg", "{}.png", "{}.bin.dds.gz", "{}.ktx2"]),
    (r"statistics/[^/]+/\d+", ["{}.json.gz"]),
]


def resolve(path):
    path = path.split("?")[0].strip("/")
    m = re.fullmatch(r"layers/0(?:/(.*))?", path)
    if not m:
        return None
    rest = m.group(1) or ""
    for pattern, candidates in RULES:
        if re.fullmatch(pattern, rest):
            for c in candidates:
                f = os.path.realpath(os.path.join(ROOT, c.format(rest)))
                if f.startswith(ROOT + os.sep) and os.path.isfile(f):
                    return f
            return None
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        f = resolve(self.path)
        if not f:
            self.send_error(404)
            return
        with open(f, "rb") as h:
            data = h.read()
        if f.endswith(".gz"):
            data = gzip.decompress(data)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
