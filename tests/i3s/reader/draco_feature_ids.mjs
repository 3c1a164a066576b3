// Decodes I3S Draco geometry files with draco3d (the reader's decoder) and
// prints, per file, one JSON line: its point and face counts and the
// feature ids its "feature-index" attribute carries ("i3s-feature-ids").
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
