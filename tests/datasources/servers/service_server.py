#!/usr/bin/python3
"""A local test server of the service layers: WMS 1.3.0 and the image
service protocol, rendered by GDAL from Debian's data, with faults on request.

Bound to 127.0.0.1 on a port the kernel chooses (printed as the first line),
it stops after --seconds seconds. Paths:
  /wms?...                       GetCapabilities, GetMap (layers earth, lakes, lakeskey)
  /fault/KIND/wms?...            GetCapabilities as usual; GetMap answers the fault KIND:
                                 short, empty, wrongsize, garbage, 404, 500, slow, redirect
                                 (json: a broken description)
  /flaky/N/wms?...               GetMap answers 500 to the first N requests, then correctly
  /image/NAME/describe           the image service description (NAME: egm96, earth, band1)
  /image/NAME/export?...         W x H samples of the request
  /fault/KIND/image/NAME/...     the same faults on export
  /count                         the number of GetMap and export requests so far
  /last                          the last request's path and query, as received
"""
import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
from osgeo import gdal, ogr, osr

gdal.UseExceptions()
EARTH = "/usr/share/xplanet/images/earth.jpg"
EGM96 = "/usr/share/proj/egm96_15.gtx"
LAKES = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp"
KEY = (255, 0, 255)

_earth = None
_lock = threading.Lock()
_counts = {"requests": 0}
_flaky = {}
_last = [""]


def earth():
    global _earth
    with _lock:
        if _earth is None:
            _earth = gdal.Translate("/vsimem/earth.tif", EARTH, outputSRS="EPSG:4326",
                                    outputBounds=[-180, 90, 180, -90])
        return _earth


def render_earth(bbox, w, h, srs="EPSG:4326"):
    ds = gdal.Warp("", earth(), format="MEM", outputBounds=bbox, width=w, height=h, dstSRS=srs,
                   resampleAlg="near")
    return ds


def render_lakes(bbox, w, h, keyed):
    ds = gdal.GetDriverByName("MEM").Create("", w, h, 3 if keyed else 4, gdal.GDT_Byte)
    ds.SetGeoTransform([bbox[0], (bbox[2] - bbox[0]) / w, 0, bbox[3], 0, -(bbox[3] - bbox[1]) / h])
    sr = osr.SpatialReference()
    sr.ImportFromEPSG(4326)
    sr.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    ds.SetProjection(sr.ExportToWkt())
    if keyed:
        for b, v in enumerate(KEY):
            ds.GetRasterBand(b + 1).Fill(v)
    src = ogr.Open(LAKES)
    gdal.RasterizeLayer(ds, list(range(1, ds.RasterCount + 1)), src.GetLayer(0),
                        burn_values=[0, 0, 200] + ([] if keyed else [255]))
    return ds


def png_of(ds):
    path = "/vsimem/out-%d.png" % threading.get_ident()
    gdal.Translate(path, ds, format="PNG")
    f = gdal.VSIFOpenL(path, "rb")
    gdal.VSIFSeekL(f, 0, 2)
    size = gdal.VSIFTellL(f)
    gdal.VSIFSeekL(f, 0, 0)
    data = gdal.VSIFReadL(1, size, f)
    gdal.VSIFCloseL(f)
    gdal.Unlink(path)
    return data


CAPABILITIES = """<?xml version="1.0" encoding="UTF-8"?>
<WMS_Capabilities version="1.3.0" xmlns="http://www.opengis.net/wms">
<Service><Name>WMS</Name><Title>test</Title></Service>
<Capability><Request><GetMap><Format>image/png</Format></GetMap></Request>
<Layer><Title>all</Title><CRS>EPSG:4326</CRS><CRS>CRS:84</CRS>
<EX_GeographicBoundingBox><westBoundLongitude>-180</westBoundLongitude><eastBoundLongitude>180</eastBoundLongitude>
<southBoundLatitude>-90</southBoundLatitude><northBoundLatitude>90</northBoundLatitude></EX_GeographicBoundingBox>
<Layer><Name>earth</Name><Title>earth</Title></Layer>
<Layer><Name>lakes</Name><Title>lakes</Title></Layer>
<Layer><Name>lakeskey</Name><Title>lakes on a key colour</Title></Layer>
</Layer></Capability></WMS_Capabilities>
"""

IMAGES = {
    # name: (file, bands, pixel type code, GDAL type, numpy type)
    "egm96": (EGM96, [1], 9, gdal.GDT_Float32, "<f4"),
    "earth": (EARTH, [1, 2, 3], 3, gdal.GDT_Byte, "u1"),
    "band1": (EARTH, [1], 3, gdal.GDT_Byte, "u1"),
}


def image_source(name):
    path = IMAGES[name][0]
    return earth() if path == EARTH else gdal.Open(path)


def describe(name):
    ds = image_source(name)
    gt = ds.GetGeoTransform()
    w, h = ds.RasterXSize, ds.RasterYSize
    return {"pixelType": IMAGES[name][2], "bandCount": len(IMAGES[name][1]),
            "extent": [gt[0], gt[3] + gt[5] * h, gt[0] + gt[1] * w, gt[3]],
            "cellSize": [gt[1], -gt[5]], "spatialReference": ds.GetProjection(), "noData": -9999}


def export(name, q):
    _, bands, _, gtype, ntype = IMAGES[name]
    bbox = [float(v) for v in q["bbox"].split(",")]
    w, h = [int(v) for v in q["size"].split(",")]
    crs = q.get("crs", "EPSG:4326")
    ds = gdal.Warp("", image_source(name), format="MEM", outputBounds=bbox, width=w, height=h, dstSRS=crs,
                   resampleAlg="near", outputType=gtype, dstNodata=-9999 if gtype != gdal.GDT_Byte else None)
    planes = [ds.GetRasterBand(b).ReadAsArray().astype(ntype) for b in bands]
    if len(bands) == 3:
        # three bands as four bytes a pixel: red, green, blue, 255
        out = np.zeros((h, w, 4), dtype="u1")
        out[:, :, 0], out[:, :, 1], out[:, :, 2], out[:, :, 3] = planes[0], planes[1], planes[2], 255
        return out.tobytes()
    data = planes[0].tobytes()
    if name == "band1":
        # the mask: samples west of the prime meridian are invalid
        xs = bbox[0] + (np.arange(w) + 0.5) * (bbox[2] - bbox[0]) / w
        valid = np.tile(xs >= 0, (h, 1)).reshape(-1)
        data += np.packbits(valid.astype("u1")).tobytes()
    return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", kind="application/octet-stream", length=None, headers=()):
        if code >= 400:
            sys.stderr.write("%d %s %s\n" % (code, self.path, body[:200]))
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def fault(self, kind, good):
        if kind == "short":
            self.reply(200, good[: len(good) // 2], length=len(good))
            self.close_connection = True
        elif kind == "empty":
            self.reply(200, b"")
        elif kind == "garbage":
            self.reply(200, b"\x89PNG\r\n\x1a\n" + b"garbage" * 40, "image/png")
        elif kind in ("404", "500"):
            self.reply(int(kind), b"no")
        elif kind == "slow":
            time.sleep(4)
            self.reply(200, good)
        elif kind == "redirect":
            self.reply(302, b"", headers=[("Location", "file:///etc/passwd")])
        else:
            self.reply(400, b"unknown fault")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k.lower(): v for k, v in urllib.parse.parse_qsl(url.query, keep_blank_values=True)}
        parts = [p for p in url.path.split("/") if p]
        if parts == ["count"]:
            return self.reply(200, str(_counts["requests"]).encode(), "text/plain")
        if parts == ["last"]:
            return self.reply(200, _last[0].encode(), "text/plain")
        with _lock:
            _last[0] = self.path
        fault = None
        flaky = None
        if len(parts) >= 2 and parts[0] == "fault":
            fault, parts = parts[1], parts[2:]
        elif len(parts) >= 2 and parts[0] == "flaky":
            flaky, parts = int(parts[1]), parts[2:]
        try:
            if parts[:1] == ["wms"]:
                request = q.get("request", "").lower()
                if request == "getcapabilities":
                    return self.reply(200, CAPABILITIES.encode(), "text/xml")
                if request != "getmap":
                    return self.reply(400, b"bad request")
                with _lock:
                    _counts["requests"] += 1
                    n = _flaky.get(self.path.split("?")[0], 0)
                    _flaky[self.path.split("?")[0]] = n + 1
                if flaky is not None and n < flaky:
                    return self.reply(500, b"down for a while")
                b = [float(v) for v in q["bbox"].split(",")]
                if q.get("crs") != "EPSG:4326":
                    return self.reply(400, b"only EPSG:4326")
                bbox = [b[1], b[0], b[3], b[2]]  # lat,lon order in WMS 1.3.0
                w, h = int(q["width"]), int(q["height"])
                if fault == "wrongsize":
                    w, h = w + 1, h
                layer = q.get("layers")
                ds = render_earth(bbox, w, h) if layer == "earth" else render_lakes(bbox, w, h, layer == "lakeskey")
                body = png_of(ds)
                return self.fault(fault, body) if fault and fault != "wrongsize" else self.reply(200, body, "image/png")
            if parts[:1] == ["image"] and len(parts) == 3 and parts[1] in IMAGES:
                if parts[2] == "describe":
                    if fault == "json":
                        return self.reply(200, b'{"pixelType": 9, "bandCount": ', "application/json")
                    return self.reply(200, json.dumps(describe(parts[1])).encode(), "application/json")
                if parts[2] == "export":
                    with _lock:
                        _counts["requests"] += 1
                    body = export(parts[1], q)
                    if fault == "wrongsize":
                        body = body[:-1]
                    return self.fault(fault, body) if fault and fault != "wrongsize" else self.reply(200, body)
            return self.reply(404, b"not here")
        except (KeyError, ValueError, RuntimeError) as e:
            return self.reply(400, str(e).encode())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=120)
    a = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Timer(a.seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
