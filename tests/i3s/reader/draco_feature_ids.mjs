// Decodes I3S Draco geometry files with draco3d (the reader's decoder) and
// prints, per file, one JSON line: its point and face counts, the feature
// ids its "feature-index" attribute carries ("i3s-feature-ids") and the
// bounding box of its positions as a reader takes them (x and y multiplied
// by the position attribute's "i3s-scale_x"/"i3s-scale_y") with the
// quantisation step of each of its components.
//   node draco_feature_ids.mjs FILE...
import {readFile} from 'node:fs/promises';
import draco3d from 'draco3d';

const m = await draco3d.createDecoderModule({});
for (const file of process.argv.slice(2)) {
  const bytes = await readFile(file);
  const decoder = new m.Decoder();
  const buffer = new m.DecoderBuffer();
  buffer.Init(new Int8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength), bytes.byteLength);
  const mesh = new m.Mesh();
  const status = decoder.DecodeBufferToMesh(buffer, mesh);
  const out = {file, ok: status.ok()};
  if (status.ok()) {
    out.points = mesh.num_points();
    out.faces = mesh.num_faces();
    const position = decoder.GetAttributeId(mesh, m.POSITION);
    if (position >= 0) {
      const querier = new m.MetadataQuerier();
      const metadata = decoder.GetAttributeMetadata(mesh, position);
      const scale = (name) => (metadata.ptr && querier.HasEntry(metadata, name) ? querier.GetDoubleEntry(metadata, name) : 1);
      const factors = [scale('i3s-scale_x'), scale('i3s-scale_y'), 1];
      const values = new m.DracoFloat32Array();
      decoder.GetAttributeFloatForAllPoints(mesh, decoder.GetAttribute(mesh, position), values);
      const min = [Infinity, Infinity, Infinity], max = [-Infinity, -Infinity, -Infinity];
      let low = Infinity, high = -Infinity;
      for (let i = 0; i < values.size(); ++i) {
        const raw = values.GetValue(i);
        low = Math.min(low, raw);
        high = Math.max(high, raw);
        const v = raw * factors[i % 3];
        min[i % 3] = Math.min(min[i % 3], v);
        max[i % 3] = Math.max(max[i % 3], v);
      }
      out.box = [min, max];
      // The quantisation covers every component with one range: the step of
      // a component as the reader takes it.
      out.step = factors.map((f) => (Math.abs(f) * (high - low)) / 2 ** 20);
      m.destroy(values);
      m.destroy(querier);
    }
    const id = decoder.GetAttributeIdByMetadataEntry(mesh, 'i3s-attribute-type', 'feature-index');
    if (id >= 0) {
      const metadata = decoder.GetAttributeMetadata(mesh, id);
      const querier = new m.MetadataQuerier();
      const ids = new m.DracoInt32Array();
      querier.GetIntEntryArray(metadata, 'i3s-feature-ids', ids);
      out.featureIds = Array.from({length: ids.size()}, (_, i) => ids.GetValue(i));
      m.destroy(ids);
      m.destroy(querier);
    }
  } else {
    out.error = status.error_msg();
  }
  m.destroy(mesh);
  m.destroy(buffer);
  m.destroy(decoder);
  process.stdout.write(JSON.stringify(out) + '\n');
}
