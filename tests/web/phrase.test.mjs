import assert from 'node:assert/strict';
import { test } from 'node:test';
import { argon2id } from '../../programs/web/node_modules/hash-wasm/dist/index.esm.js';

import { canonical, phraseKey } from '../../programs/web/src/phrase.js';
import { hexLower } from '../../programs/web/src/keys.js';
import './webcrypto.mjs';

const PHRASE = 'abacus zoom kelvin 07';
const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p)] : p)));

test('canonical form: typed variants come to one text, everything else to ""', () => {
  const word24 = 'w'.repeat(24);
  const padding = ' '.repeat(128 - PHRASE.length);
  const kelvins = '\u212A'.repeat(24);
  const cases = [
    [PHRASE, PHRASE],
    ['ABACUS Zoom kElViN 07', PHRASE],
    ['abacus-zoom-kelvin-07', PHRASE],
    ['abacus--zoom - kelvin-07', PHRASE],
    ['abacus\tzoom \t  kelvin\r\n07', PHRASE],
    [' \t abacus zoom kelvin 07 \n', PHRASE],
    ['abacus\u00A0zoom\u0085kelvin\u3000\u202907', PHRASE],
    ['abacus zoom kelvin07', PHRASE],
    ['ABACUS-ZOOM-KELVIN07', PHRASE],
    ['abacus zoom k07', 'abacus zoom k 07'],
    ['abacus zoom 07', ''],
    ['abacus zoom kelvin7', ''],
    ['abacus zoom kelvin 7', ''],
    ['abacus zoom kelvin 007', ''],
    ['abacus zoom kelvin 0a', ''],
    ['abacus zoom kelvin \uFF10\uFF17', ''],
    ['abacus zoom kelvin 07 more', ''],
    ['abacus zoom kelvin 07 08', ''],
    ['abacus 07', ''],
    ['abacus zoom', ''],
    ['', ''],
    [' \t\n', ''],
    ['abacus zo0m kelvin 07', ''],
    ["abacus zoom kelvin's 07", ''],
    ['abacus zoom k\u00E9lvin 07', ''],
    ['\u00C0bacus zoom kelvin 07', ''],
    ['abacus zoom kelvin\u201307', ''],
    ['abacus zoom\u2010kelvin 07', ''],
    ['abacus\u200Bzoom kelvin 07', ''],
    ['abacus zoom kelvin\u200B07', ''],
    [word24 + ' zoom kelvin 07', word24 + ' zoom kelvin 07'],
    [word24 + 'w zoom kelvin 07', ''],
    ['abacus zoom ' + word24 + '07', 'abacus zoom ' + word24 + ' 07'],
    ['qqq xyzzy blorp 42', 'qqq xyzzy blorp 42'],
    [padding + PHRASE, PHRASE],
    [padding + ' ' + PHRASE, ''],
    [kelvins + ' zoom kelvin 07', 'k'.repeat(24) + ' zoom kelvin 07'],
    [kelvins + ' ' + kelvins + ' kelvin 07', ''],
    ['abacus zoom \u212Aelvin 07', PHRASE],
    ['\u0130nk zoom kelvin 07', 'ink zoom kelvin 07'],
    ['abacus zoom \u017Felvin 07', ''],
    ['w'.repeat(23) + '\u212A zoom kelvin 07', 'w'.repeat(23) + 'k zoom kelvin 07'],
    ['abacus\0zoom kelvin 07', ''],
    // A lone surrogate is what a string holds where bytes were not UTF-8.
    ['abacus zoom kelvin 07\uD800', ''],
    // Raw bytes, as the other ends see them: bad UTF-8 never passes.
    [bytes('abacus zoom kelvin 07', [0xff]), ''],
    [bytes('abacus zo', [0xc3], 'om kelvin 07'), ''],
    [bytes('abacus zoom kelvin ', [0xff], '07'), ''],
    [bytes('ABACUS zoom kelvin 07'), PHRASE],
  ];
  for (const [typed, expected] of cases) assert.equal(canonical(typed), expected, JSON.stringify(typed));
});

test('pairing key: Argon2id of the canonical form, the same for every typed variant', async () => {
  // Computed independently with the argon2 command-line tool:
  //   printf 'abacus zoom kelvin 07' | argon2 orvalis-pc-pairing-salt-v1 -id -t 3 -m 16 -p 2 -l 32 -r
  const key = await phraseKey(PHRASE, argon2id);
  assert.equal(hexLower(key), '43eb5c0648bd664b4724c0bc74cc1f95adbeba3bfb367d991f8f81fc34245024');
  assert.deepEqual(await phraseKey('  ABACUS-zoom\t\u212Aelvin07\n', argon2id), key);
  for (const typed of ['', 'abacus zoom 07', 'abacus zoom kelvin 7', 'abacus zoom kélvin 07']) {
    assert.equal(await phraseKey(typed, argon2id), null, typed);
  }
});
