# PolyhedralSurfaceZ prisms over the GSHHS lakes of the Alps, heights from their area.
import sys
from osgeo import ogr, osr
src = ogr.Open("/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp")
out = sys.argv[1]
drv = ogr.GetDriverByName("GPKG")
ds = drv.CreateDataSource(out)
sr = osr.SpatialReference(); sr.ImportFromEPSG(4326); sr.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
lyr = ds.CreateLayer(sys.argv[2] if len(sys.argv) > 2 else "prisms", sr, ogr.wkbPolyhedralSurfaceZ)
lyr.CreateField(ogr.FieldDefn("height", ogr.OFTReal))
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
    lyr.CreateFeature(o); n += 1
ds = None
print(n)
