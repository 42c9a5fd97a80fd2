import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { relaySetting } from '../../programs/web/build_settings.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '../../programs/web');

test('the relay a page is built for is a wss URL of the relay route, or none', () => {
  const taken = [
    ['', null],
    ['wss://relay.example/direct/v1', { url: 'wss://relay.example/direct/v1', origin: 'wss://relay.example' }],
    ['wss://relay.example:8443', { url: 'wss://relay.example:8443/direct/v1', origin: 'wss://relay.example:8443' }],
    ['wss://Relay.Example:443/direct/v1', { url: 'wss://relay.example/direct/v1', origin: 'wss://relay.example' }],
  ];
  for (const [text, setting] of taken) assert.deepEqual(relaySetting(text), setting, text);
  const refused = [
    'relay.example', 'ws://relay.example/direct/v1', 'https://relay.example/direct/v1',
    'wss://user:secret@relay.example/direct/v1', 'wss://relay.example/other', 'wss://relay.example/direct/v1?x=1',
    'wss://relay.example/direct/v1#x',
  ];
  for (const text of refused) assert.throws(() => relaySetting(text), /ORVALIS_WEB_RELAY_URL/, text);
});

async function build(relayUrl) {
  const out = await mkdtemp(join(tmpdir(), 'orvalis-web-'));
  await promisify(execFile)(process.execPath, [join(web, 'build.mjs'), out],
    { env: { ...process.env, ORVALIS_WEB_RELAY_URL: relayUrl } });
  const files = await readdir(out);
  const read = (name) => readFile(join(out, name), 'utf8');
  const result = { html: await read('index.html'), script: await read(files.find((f) => /^main-.*\.js$/.test(f))) };
  await rm(out, { recursive: true, force: true });
  return result;
}

test('a page built for a relay of its own connects there and its policy allows nothing else',
  { skip: !existsSync(join(web, 'node_modules/esbuild')) && 'esbuild is not installed' }, async () => {
    const apart = await build('wss://relay.example:8443/direct/v1');
    assert.ok(apart.script.includes('wss://relay.example:8443/direct/v1'));
    const policy = apart.html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
    assert.ok(policy, apart.html);
    assert.match(policy[1], /connect-src 'self' wss:\/\/relay\.example:8443;/);
    assert.match(policy[1], /default-src 'none';/);
    // The policy comes before anything it governs.
    assert.ok(apart.html.indexOf('Content-Security-Policy') < apart.html.indexOf('<link'));

    const same = await build('');
    assert.ok(!same.script.includes('relay.example'));
    assert.ok(!same.html.includes('http-equiv'));
  });
