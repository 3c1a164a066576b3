# PolyhedralSurfaceZ prisms over the GSHHS lakes of the Alps, heights from their area,
# textured with their crop of xplanet's earth.jpg (when installed): the BLOB columns
# "texture" (JPEG) and "texture_uv" (little-endian float u, v per point of every face
# ring, v from the top) mapping the crop by longitude and latitude.
import os, struct, sys
from osgeo import gdal, ogr, osr
gdal.UseExceptions()
EARTH = "/usr/share/xplanet/images/earth.jpg"
earth = gdal.Open(EARTH) if os.path.exists(EARTH) else None
src = ogr.Open("/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp")
out = sys.argv[1]
drv = ogr.GetDriverByName("GPKG")
ds = drv.CreateDataSource(out)
sr = osr.SpatialReference(); sr.ImportFromEPSG(4326); sr.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
lyr = ds.CreateLayer(sys.argv[2] if len(sys.argv) > 2 else "prisms", sr, ogr.wkbPolyhedralSurfaceZ)
lyr.CreateField(ogr.FieldDefn("height", ogr.OFTReal))
if earth is not None:
    lyr.CreateField(ogr.FieldDefn("texture", ogr.OFTBinary))
    lyr.CreateField(ogr.FieldDefn("texture_uv", ogr.OFTBinary))

def crop(x0, y0, x1, y1):
    """The JPEG of earth.jpg's pixels over the box (at least 8 a side), and its box."""
    w, h = earth.RasterXSize, earth.RasterYSize
    c0 = max(0, int((x0 + 180.0) / 360.0 * w)); c1 = min(w, int((x1 + 180.0) / 360.0 * w) + 1)
    r0 = max(0, int((90.0 - y1) / 180.0 * h)); r1 = min(h, int((90.0 - y0) / 180.0 * h) + 1)
    while c1 - c0 < 8: c0, c1 = max(0, c0 - 1), min(w, c1 + 1)
    while r1 - r0 < 8: r0, r1 = max(0, r0 - 1), min(h, r1 + 1)
    name = "/vsimem/prism_%d_%d.jpg" % (c0, r0)
    gdal.Translate(name, earth, format="JPEG", srcWin=[c0, r0, c1 - c0, r1 - r0], creationOptions=["QUALITY=85"])
    f = gdal.VSIFOpenL(name, "rb"); gdal.VSIFSeekL(f, 0, 2); n = gdal.VSIFTellL(f); gdal.VSIFSeekL(f, 0, 0)
    data = gdal.VSIFReadL(1, n, f); gdal.VSIFCloseL(f); gdal.Unlink(name)
    return data, (c0 / w * 360.0 - 180.0, 90.0 - r1 / h * 180.0, c1 / w * 360.0 - 180.0, 90.0 - r0 / h * 180.0)
s = src.GetLayer(0)
s.SetSpatialFilterRect(5.0, 43.5, 16.5, 48.5)
n = 0
for f in s:
    g = f.GetGeometryRef()
    if g is None or g.GetGeometryType() != ogr.wkbPolygon: continue
    ring = g.GetGeometryRef(0)
    pts = [ring.GetPoint_2D(i) for i in range(ring.GetPointCount())]
    if len(pts) < 4 or len(pts) > 400: continue
    h = min(2000.0, 50.0 + 200000.0 * g.GetArea())
    surf = ogr.Geometry(ogr.wkbPolyhedralSurfaceZ)
    top = ogr.Geometry(ogr.wkbPolygon25D); r = ogr.Geometry(ogr.wkbLinearRing)
    for x, y in pts: r.AddPoint(x, y, h)
    top.AddGeometry(r); surf.AddGeometry(top)
    for i in range(len(pts) - 1):
        (x0, y0), (x1, y1) = pts[i], pts[i + 1]
        w = ogr.Geometry(ogr.wkbPolygon25D); r = ogr.Geometry(ogr.wkbLinearRing)
        for x, y, z in ((x0, y0, 0), (x1, y1, 0), (x1, y1, h), (x0, y0, h), (x0, y0, 0)): r.AddPoint(x, y, z)
        w.AddGeometry(r); surf.AddGeometry(w)
    o = ogr.Feature(lyr.GetLayerDefn()); o.SetGeometry(surf); o.SetField("height", h)
    if earth is not None:
        xs = [x for x, _ in pts]; ys = [y for _, y in pts]
        jpeg, (bx0, by0, bx1, by1) = crop(min(xs), min(ys), max(xs), max(ys))
        uv = []
        for i in range(surf.GetGeometryCount()):
            ring = surf.GetGeometryRef(i).GetGeometryRef(0)
            for k in range(ring.GetPointCount()):
                x, y = ring.GetX(k), ring.GetY(k)
                uv += [(x - bx0) / (bx1 - bx0), (by1 - y) / (by1 - by0)]
        o.SetFieldBinaryFromHexString("texture", jpeg.hex())
        o.SetFieldBinaryFromHexString("texture_uv", struct.pack("<%df" % len(uv), *uv).hex())
    lyr.CreateFeature(o); n += 1
ds = None
print(n)
