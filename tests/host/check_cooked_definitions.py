"""Do a cooked 3D object package's definitions name only what it holds?

  check_cooked_definitions.py PACKAGE RESULT

PACKAGE: a scene layer package (.slpk). RESULT: the output of the cook, whose
last {"LayerCookResult": ...} is read. The cook result's texture set,
material and geometry definitions must equal the layer document's (a
material without "pbrMetallicRoughness" reads as the scene layer library
writes its default record: metallicFactor 0), and for
every node page record with a mesh: its material and geometry definitions
exist; each buffer of its geometry definition is the node's entry
geometries/<i> (plain: .bin.gz, Draco: .bin.gz); when its material names a
texture set, every format of that set is the node's textures/<name> entry
(.jpg, .png, .bin.dds, .ktx, .ktx2); and every textured node's textures are
of their format. The plain geometries are read by their definitions (the
attributes in the I3S order, per vertex or per feature by their binding):
the summary line ends with the count, least and greatest of the feature ids
they hold together. Prints the problems and a summary line; exit 1 when
there is a problem.
"""
import gzip
import json
import struct
import sys
import zipfile

EXTENSIONS = {"jpg": ".jpg", "png": ".png", "dds": ".bin.dds", "ktx-etc2": ".ktx", "ktx2": ".ktx2"}
MAGIC = {"jpg": b"\xff\xd8\xff", "png": b"\x89PNG", "dds": b"DDS ", "ktx-etc2": b"\xabKTX 11", "ktx2": b"\xabKTX 20"}


ORDER = ("position", "normal", "uv0", "uv1", "color", "uvRegion", "featureId", "faceRange")
SIZES = {"UInt8": 1, "UInt16": 2, "UInt32": 4, "UInt64": 8, "Float32": 4, "Float64": 8, "Int32": 4}


def plain_ids(data, buffer):
    """The feature ids of a plain geometry laid out as the buffer says."""
    vertices, features = struct.unpack_from("<II", data, 0)
    at = buffer.get("offset", 0)
    ids = []
    for name in ORDER:
        a = buffer.get(name)
        if not a:
            continue
        count = features if a.get("binding") == "per-feature" else vertices
        size = SIZES[a["type"]] * a.get("component", 1) * count
        if name == "featureId":
            ids = list(struct.unpack_from("<%d%s" % (count, "Q" if a["type"] == "UInt64" else "I"), data, at))
        at += size
    if at != len(data):
        raise ValueError("%d bytes, the layout gives %d" % (len(data), at))
    return ids


def entry(z, name):
    data = z.read(name)
    return gzip.decompress(data) if name.endswith(".gz") else data


def result_of(text):
    at = text.rfind('{"LayerCookResult"')
    value, _ = json.JSONDecoder().raw_decode(text[at:])
    return value["LayerCookResult"]


def main(package, result_path):
    problems = []
    result = result_of(open(result_path).read())
    z = zipfile.ZipFile(package)
    names = set(z.namelist())
    layer = json.loads(entry(z, "3dSceneLayer.json.gz"))
    for key in ("textureSetDefinitions", "materialDefinitions", "geometryDefinitions"):
        mine, theirs = result.get(key, []), layer.get(key, [])
        if key == "geometryDefinitions":  # the topology's default is written or not
            mine = [dict({"topology": "triangle"}, **g) for g in mine]
            theirs = [dict({"topology": "triangle"}, **g) for g in theirs]
        if key == "materialDefinitions":  # the record left out is the library's {"metallicFactor": 0}
            mine = [dict({"pbrMetallicRoughness": {"metallicFactor": 0.0}}, **d) for d in mine]
            theirs = [dict({"pbrMetallicRoughness": {"metallicFactor": 0.0}}, **d) for d in theirs]
        if json.dumps(mine, sort_keys=True) != json.dumps(theirs, sort_keys=True):
            problems.append("%s: cook result %s, layer %s" % (key, json.dumps(mine)[:300], json.dumps(theirs)[:300]))
    sets = result.get("textureSetDefinitions", [])
    materials = result.get("materialDefinitions", [])
    geometries = result.get("geometryDefinitions", [])
    meshes = textured = 0
    ids = set()
    page = 0
    while "nodepages/%d.json.gz" % page in names:
        for node in json.loads(entry(z, "nodepages/%d.json.gz" % page))["nodes"]:
            mesh = node.get("mesh")
            if not mesh:
                continue
            meshes += 1
            index = node["index"]
            g = mesh.get("geometry", {})
            d, resource = g.get("definition", -1), g.get("resource", index)
            if not 0 <= d < len(geometries):
                problems.append("node %d: geometry definition %s of %d" % (index, d, len(geometries)))
            else:
                for i in range(len(geometries[d]["geometryBuffers"])):
                    if "nodes/%d/geometries/%d.bin.gz" % (resource, i) not in names:
                        problems.append("node %d: no geometries/%d" % (index, i))
                    elif "compressedAttributes" not in geometries[d]["geometryBuffers"][i]:
                        try:
                            ids.update(plain_ids(entry(z, "nodes/%d/geometries/%d.bin.gz" % (resource, i)),
                                                 geometries[d]["geometryBuffers"][i]))
                        except (ValueError, struct.error) as e:
                            problems.append("node %d: geometries/%d: %s" % (index, i, e))
            m = mesh.get("material", {})
            md, resource = m.get("definition", -1), m.get("resource", index)
            if not 0 <= md < len(materials):
                problems.append("node %d: material definition %s of %d" % (index, md, len(materials)))
                continue
            pbr = materials[md].get("pbrMetallicRoughness", {})
            references = [pbr.get("baseColorTexture"), pbr.get("metallicRoughnessTexture")] + [
                materials[md].get(k) for k in ("normalTexture", "occlusionTexture", "emissiveTexture")]
            for ref in references:
                if not ref:
                    continue
                s = ref.get("textureSetDefinitionId", -1)
                if not 0 <= s < len(sets):
                    problems.append("node %d: texture set %s of %d" % (index, s, len(sets)))
                    continue
                textured += 1
                for f in sets[s]["formats"]:
                    name = "nodes/%d/textures/%s%s" % (resource, f["name"], EXTENSIONS.get(f["format"], "?"))
                    if name not in names:
                        problems.append("node %d: no %s" % (index, name))
                    elif not entry(z, name).startswith(MAGIC.get(f["format"], b"?")):
                        problems.append("node %d: %s is no %s" % (index, name, f["format"]))
        page += 1
    for p in problems:
        print(p)
    print("%d meshes, %d textured, %d texture sets, %d materials, %d geometry definitions, plain ids %d %d %d" %
          (meshes, textured, len(sets), len(materials), len(geometries), len(ids), min(ids, default=0),
           max(ids, default=0)))
    return 1 if problems or meshes == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
