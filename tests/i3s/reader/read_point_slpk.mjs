// Reads a point scene layer package with @loaders.gl/i3s's SLPK archive
// reader and decodes every node's geometry with @loaders.gl/draco, printing
// one JSON document on standard output:
//   {layerType, nodeCount, pages, points, nodes: [{index, vertexCount,
//    featureIds, positions (first 3), attributes: {key: count}}], statistics: [key]}
//   node read_point_slpk.mjs <package.slpk>
// Its I3S loader does not load point layers, so resources are found by their
// I3S paths in the archive and decoded here.
import {readFile} from 'node:fs/promises';
import {parse} from '@loaders.gl/core';
import {parseSLPKArchive} from '@loaders.gl/i3s';
import {DracoLoader} from '@loaders.gl/draco';
import {DataViewReadableFile} from '@loaders.gl/zip';
// The Draco decoder installed with @loaders.gl/draco, instead of its CDN copy.
import draco3d from 'draco3d';

const [target] = process.argv.slice(2);
const bytes = await readFile(target);
const archive = await parseSLPKArchive(
  new DataViewReadableFile(new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)));
const json = async (path) => JSON.parse(new TextDecoder().decode(await archive.getFile(path, 'raw')));

const layer = await json('3dSceneLayer.json');
const perPage = layer.nodePages.nodesPerPage;
const nodes = [];
let pages = 0;
for (;;) {
  let page;
  try {
    page = await json(`nodepages/${pages}.json`);
  } catch {
    break;
  }
  pages++;
  for (const n of page.nodes) nodes.push(n);
  if (page.nodes.length < perPage) break;
}

const out = {layerType: layer.layerType, nodeCount: nodes.length, pages, points: 0, nodes: [], statistics: []};
for (const node of nodes) {
  if (!node.mesh) continue;
  const geometry = await archive.getFile(`nodes/${node.mesh.geometry.resource}/geometries/0.bin`, 'raw');
  const mesh = await parse(geometry, DracoLoader, {worker: false, modules: {draco3d}});
  // The attribute metadata comes with the decoder's description of each
  // attribute; the attributes themselves in the same order.
  const described = Object.values(mesh.loaderData.attributes);
  const role = (d) => d.metadata && d.metadata['i3s-attribute-type'] && d.metadata['i3s-attribute-type'].string;
  const positionInfo = described.find((d) => role(d) === 'position');
  const fidInfo = described.find((d) => role(d) === 'feature-index');
  const position = mesh.attributes.POSITION;
  const fidAttribute = Object.values(mesh.attributes)[fidInfo.attribute_index];
  const ids = Object.values(fidInfo.metadata['i3s-feature-ids'].intArray);
  const scaleMeta = positionInfo.metadata['i3s-scale_x'];
  const scale = scaleMeta ? scaleMeta.double : 1;
  const count = position.value.length / 3;
  const featureIds = [];
  const positions = [];
  for (let i = 0; i < count; i++) {
    featureIds.push(ids[fidAttribute.value[i]]);
    positions.push([position.value[3 * i] * scale, position.value[3 * i + 1] * scale, position.value[3 * i + 2]]);
  }
  const attributes = {};
  for (const info of layer.attributeStorageInfo) {
    const data = await archive.getFile(`nodes/${node.mesh.attribute.resource}/attributes/${info.key}/0.bin`, 'raw');
    attributes[info.key] = new DataView(data.buffer || data, data.byteOffset || 0).getUint32(0, true);
  }
  out.points += count;
  out.nodes.push({index: node.index, vertexCount: count, featureIds, positions, attributes});
}
for (const info of layer.statisticsInfo || []) {
  await json(`statistics/${info.key}/0.json`);
  out.statistics.push(info.key);
}
process.stdout.write(JSON.stringify(out));
