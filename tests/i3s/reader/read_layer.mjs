// Reads a scene layer back with @loaders.gl/i3s and prints what it found as
// one JSON document on standard output.
//   node read_layer.mjs --slpk <package.slpk>
//   node read_layer.mjs --url http://127.0.0.1:PORT/layers/0
// A package is opened with the SLPK archive reader (getFile in "http" mode,
// which maps REST paths to the entry names readers look for); the layer is
// then loaded through the same loaders in both cases.
import {readFile} from 'node:fs/promises';
import {load} from '@loaders.gl/core';
import {I3SLoader, I3SAttributeLoader, parseSLPKArchive} from '@loaders.gl/i3s';
import {DataViewReadableFile} from '@loaders.gl/zip';

const [mode, target] = process.argv.slice(2);
// As the reader's own attribute loading names the value types.
const getAttributeValueType = (info) =>
  info.objectIds ? 'Oid32' : info.attributeValues ? info.attributeValues.valueType : '';
const base = mode === '--slpk' ? 'http://slpk.invalid/layers/0' : target;
let fetchOption = undefined;
const fetched = [];

if (mode === '--slpk') {
  const bytes = await readFile(target);
  const archive = await parseSLPKArchive(
    new DataViewReadableFile(new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)));
  fetchOption = async (url) => {
    const path = String(url).replace(/^http:\/\/slpk\.invalid\/layers\/0\/?/, '').split('?')[0];
    fetched.push(path);
    const data = await archive.getFile(path, 'http');
    const response = new Response(data, {status: 200});
    // The loaders tell resources apart by the address they came from.
    Object.defineProperty(response, 'url', {value: String(url)});
    return response;
  };
}

const options = {
  fetch: fetchOption,
  i3s: {decodeTextures: false, useCompressedTextures: false, useDracoGeometry: false},
};
const tileset = await load(base, I3SLoader, options);
const out = {name: tileset.name, layerType: tileset.layerType, nodes: [], statistics: {}};
const pages = tileset.nodePagesTile;
const nodeCount = (await pages.getNodeById(0)) ? (await readNodeCount(pages)) : 0;

async function readNodeCount(p) {
  let n = 0;
  while (true) {
    try {
      const node = await p.getNodeById(n);
      if (!node) break;
      n++;
    } catch {
      break;
    }
  }
  return n;
}

const doFetch = fetchOption || fetch;
for (let i = 0; i < nodeCount; i++) {
  const tile = await pages.formTileFromNodePages(i);
  const tileOptions = {
    attributeUrls: tile.attributeUrls,
    textureUrl: tile.textureUrl,
    textureFormat: tile.textureFormat,
    textureLoaderOptions: {},
    materialDefinition: tile.materialDefinition,
    isDracoGeometry: tile.isDracoGeometry,
    mbs: tile.mbs,
  };
  const tilesetOptions = {
    store: tileset.store,
    attributeStorageInfo: tileset.attributeStorageInfo,
    fields: tileset.fields,
  };
  const content = await load(tile.contentUrl, I3SLoader, {
    ...options,
    i3s: {...options.i3s, isTileset: false, isTileHeader: false, _tileOptions: tileOptions, _tilesetOptions: tilesetOptions},
  });
  const node = {index: i, vertexCount: content.vertexCount, featureIds: Array.from(content.featureIds || []), attributes: {}};
  const texture = new Uint8Array(await (await doFetch(tile.textureUrl)).arrayBuffer());
  node.texture = {byteLength: texture.length, head: Buffer.from(texture.slice(0, 16)).toString('hex')};
  for (let k = 0; k < tileset.attributeStorageInfo.length; k++) {
    const info = tileset.attributeStorageInfo[k];
    const values = await load(tile.attributeUrls[k], I3SAttributeLoader, {
      ...options, attributeName: info.name, attributeType: getAttributeValueType(info),
    });
    node.attributes[info.name] = Array.from(values[info.name] || [], (v) => (typeof v === 'bigint' ? Number(v) : v));
  }
  out.nodes.push(node);
}
for (const info of tileset.statisticsInfo || []) {
  const url = `${base}/${info.href.replace(/^\.\//, '')}`;
  out.statistics[info.name] = JSON.parse(new TextDecoder().decode(await (await doFetch(url)).arrayBuffer()));
}
if (mode === '--slpk') out.fetched = fetched;
process.stdout.write(JSON.stringify(out));
