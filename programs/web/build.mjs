// Builds the page into one folder for orvalis-relay to serve: the script, the
// key-derivation worker and the style sheet under names that carry a hash of
// their content (so they may be cached for good), and index.html naming them.
//   node build.mjs OUTDIR   (ORVALIS_STUN_HOST names the STUN server;
//   ORVALIS_WEB_RELAY_URL, a relay for a page served apart from it: build_settings.mjs)
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

import { relaySetting, withPolicy } from './build_settings.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, 'dist');
const relay = relaySetting(process.env.ORVALIS_WEB_RELAY_URL ?? '');
const common = {
  bundle: true,
  minify: true,
  sourcemap: false,
  target: ['chrome111', 'firefox115', 'safari16.4'],
  entryNames: '[name]-[hash]',
  outdir: out,
  metafile: true,
  logLevel: 'warning',
  define: {
    ORVALIS_STUN_HOST: JSON.stringify(process.env.ORVALIS_STUN_HOST ?? ''),
    ORVALIS_RELAY_URL: JSON.stringify(relay?.url ?? ''),
  },
};

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
const page = await esbuild.build({
  ...common,
  format: 'esm',
  entryPoints: { main: join(here, 'src/main.js'), style: join(here, 'src/style.css') },
});
const worker = await esbuild.build({ ...common, format: 'iife', entryPoints: { derive: join(here, 'src/derive_worker.js') } });
const frameWorker = await esbuild.build({ ...common, format: 'iife', entryPoints: { frames: join(here, 'src/frame_worker.js') } });

const named = (result, suffix) => basename(Object.keys(result.metafile.outputs).find((f) => f.endsWith(suffix)));
const html = withPolicy(await readFile(join(here, 'src/index.html'), 'utf8'), relay)
  .replace('{{main}}', named(page, '.js'))
  .replace('{{style}}', named(page, '.css'))
  .replace('{{worker}}', named(worker, '.js'))
  .replace('{{frameWorker}}', named(frameWorker, '.js'));
await writeFile(join(out, 'index.html'), html);
await copyFile(join(here, 'src/favicon.svg'), join(out, 'favicon.svg'));
