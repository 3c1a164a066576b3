// Reads a cooked scene layer package back with @loaders.gl/i3s and prints
// one JSON document: the layer's type, and per node of the node pages its
// children, whether it has a mesh, and for a mesh the vertex count and
// feature ids of its plain and of its Draco geometry and its texture's size
// and first bytes.
//   node read_cooked_layer.mjs <package.slpk>
import {readFile} from 'node:fs/promises';
import {load, setLoaderOptions} from '@loaders.gl/core';
import draco3d from 'draco3d';
import {I3SLoader, parseSLPKArchive} from '@loaders.gl/i3s';
import {DataViewReadableFile} from '@loaders.gl/zip';

const [target] = process.argv.slice(2);
// Draco geometry is decoded by the reader's own draco3d module (no download).
setLoaderOptions({modules: {draco3d}, worker: false});
const base = 'http://slpk.invalid/layers/0';
const bytes = await readFile(target);
const archive = await parseSLPKArchive(
  new DataViewReadableFile(new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)));
const fetchFromArchive = async (url) => {
  const path = String(url).replace(/^http:\/\/slpk\.invalid\/layers\/0\/?/, '').split('?')[0];
  const data = await archive.getFile(path, 'http');
  const response = new Response(data, {status: 200});
  Object.defineProperty(response, 'url', {value: String(url)});
  return response;
};

async function readLayer(useDraco) {
  const options = {
    fetch: fetchFromArchive,
    i3s: {decodeTextures: false, useCompressedTextures: false, useDracoGeometry: useDraco},
  };
  const tileset = await load(base, I3SLoader, options);
  const pages = tileset.nodePagesTile;
  const nodes = [];
  for (let i = 0; ; i++) {
    let page;
    try {
      page = await pages.getNodeById(i);
    } catch {
      break;
    }
    if (!page) break;
    const tile = await pages.formTileFromNodePages(i);
    const node = {index: i, children: page.children || [], mesh: Boolean(page.mesh), lodThreshold: page.lodThreshold};
    if (tile.contentUrl) {
      const content = await load(tile.contentUrl, I3SLoader, {
        ...options,
        i3s: {
          ...options.i3s, isTileset: false, isTileHeader: false,
          _tileOptions: {
            attributeUrls: [], textureUrl: tile.textureUrl, textureFormat: tile.textureFormat,
            textureLoaderOptions: {}, materialDefinition: tile.materialDefinition,
            isDracoGeometry: tile.isDracoGeometry, mbs: tile.mbs,
          },
          _tilesetOptions: {store: tileset.store, attributeStorageInfo: [], fields: []},
        },
      });
      node.draco = tile.isDracoGeometry;
      node.vertexCount = content.vertexCount;
      node.triangles = content.indices ? content.indices.length / 3 : content.vertexCount / 3;
      node.featureIds = Array.from(new Set(Array.from(content.featureIds || [])));
    }
    if (tile.contentUrl && tile.textureUrl) {
      const texture = new Uint8Array(await (await fetchFromArchive(tile.textureUrl)).arrayBuffer());
      node.texture = {byteLength: texture.length, head: Buffer.from(texture.slice(0, 4)).toString('hex')};
    }
    nodes.push(node);
  }
  return {name: tileset.name, layerType: tileset.layerType, nodes};
}

const plain = await readLayer(false);
const draco = await readLayer(true);
process.stdout.write(JSON.stringify({...plain, draco: draco.nodes}));
