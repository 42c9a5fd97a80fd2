import assert from 'node:assert/strict';
import { test } from 'node:test';

import { keyAction, letterbox, pointerFraction, textPieces, WheelNotches } from '../../programs/web/src/input.js';

const press = (code, key, mods = {}) => ({
  code, key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, isComposing: false,
  getModifierState: (m) => (m === 'AltGraph' ? Boolean(mods.altGraph) : false), ...mods,
});

test('keys without a character, and chords, become "key" events with the held modifiers', () => {
  const cases = [
    [press('ArrowLeft', 'ArrowLeft'), { kind: 'key', code: 37, flags: 0 }],
    [press('ArrowDown', 'ArrowDown', { shiftKey: true }), { kind: 'key', code: 40, flags: 2 }],
    [press('Home', 'Home'), { kind: 'key', code: 36, flags: 0 }],
    [press('PageDown', 'PageDown'), { kind: 'key', code: 34, flags: 0 }],
    [press('Delete', 'Delete'), { kind: 'key', code: 46, flags: 0 }],
    [press('Backspace', 'Backspace'), { kind: 'key', code: 8, flags: 0 }],
    [press('Enter', 'Enter'), { kind: 'key', code: 13, flags: 0 }],
    [press('NumpadEnter', 'Enter'), { kind: 'key', code: 13, flags: 0 }],
    [press('Tab', 'Tab', { shiftKey: true }), { kind: 'key', code: 9, flags: 2 }],
    [press('Escape', 'Escape'), { kind: 'key', code: 27, flags: 0 }],
    [press('F5', 'F5'), { kind: 'key', code: 116, flags: 0 }],
    [press('F12', 'F12'), { kind: 'key', code: 123, flags: 0 }],
    [press('KeyA', 'a', { ctrlKey: true }), { kind: 'key', code: 65, flags: 1 }],
    [press('KeyZ', 'Z', { ctrlKey: true, shiftKey: true }), { kind: 'key', code: 90, flags: 3 }],
    [press('Digit4', '4', { altKey: true }), { kind: 'key', code: 52, flags: 4 }],
    [press('KeyC', 'c', { metaKey: true }), { kind: 'key', code: 67, flags: 8 }],
    [press('Space', ' ', { ctrlKey: true }), { kind: 'key', code: 32, flags: 1 }],
    [press('KeyV', 'v', { ctrlKey: true, shiftKey: true }), { kind: 'key', code: 86, flags: 3 }],
    // Typed characters come through the text field; so do AltGr characters.
    [press('KeyA', 'a'), null],
    [press('KeyA', 'A', { shiftKey: true }), null],
    [press('Space', ' '), null],
    [press('Digit2', '@', { shiftKey: true }), null],
    [press('KeyQ', '@', { ctrlKey: true, altKey: true, altGraph: true }), null],
    [press('Semicolon', 'ö'), null],
    [press('KeyE', 'Dead'), null],
    [press('KeyA', 'a', { isComposing: true }), null],
    // Keys the host does not take, and modifiers alone.
    [press('Insert', 'Insert'), null],
    [press('CapsLock', 'CapsLock'), null],
    [press('ControlLeft', 'Control', { ctrlKey: true }), null],
    [press('MetaLeft', 'Meta', { metaKey: true }), null],
    [press('Minus', '-', { ctrlKey: true }), null],
    // Paste goes to the browser, whose text then follows.
    [press('KeyV', 'v', { ctrlKey: true }), 'paste'],
    [press('KeyV', 'v', { metaKey: true }), 'paste'],
  ];
  for (const [event, action] of cases) assert.deepEqual(keyAction(event), action, `${event.code} ${event.key}`);
});

test('pointer positions are fractions of the letterboxed image, ends included', () => {
  // As wide as the box, bars above and below; as tall as the box, bars beside.
  assert.deepEqual(letterbox(1000, 1000, 1600, 900), { x: 0, y: 218.75, width: 1000, height: 562.5 });
  const tall = letterbox(1000, 1000, 800, 1600);
  assert.deepEqual(tall, { x: 250, y: 0, width: 500, height: 1000 });
  assert.deepEqual(pointerFraction(250, 0, tall), { x: 0, y: 0 });
  assert.deepEqual(pointerFraction(750, 1000, tall), { x: 1, y: 1 });
  assert.deepEqual(pointerFraction(500, 250, tall), { x: 0.5, y: 0.25 });
  assert.equal(pointerFraction(249, 500, tall), null);
  assert.deepEqual(pointerFraction(100, 1200, tall, true), { x: 0, y: 1 });
  assert.equal(pointerFraction(1, 1, letterbox(10, 10, 0, 0)), null);
});

test('the wheel turns in whole notches, positive away from the user, at most twelve at once', () => {
  const wheel = new WheelNotches();
  assert.equal(wheel.add(-100, 0), 1);
  assert.equal(wheel.add(300, 0), -3);
  assert.equal(wheel.add(-60, 0), 0);
  assert.equal(wheel.add(-60, 0), 1);  // the fractions add up
  assert.equal(wheel.add(-3, 1), 1);   // lines: three a notch
  assert.equal(wheel.add(1, 2), -3);   // pages
  assert.equal(wheel.add(-5000, 0), 12);
});

test('long text goes out in pieces of at most 1024 bytes, whole characters each', () => {
  const text = 'ö'.repeat(600) + '😀'.repeat(10);
  const pieces = textPieces(text);
  assert.equal(pieces.join(''), text);
  for (const piece of pieces) assert.ok(new TextEncoder().encode(piece).length <= 1024);
  assert.deepEqual(pieces.map((p) => new TextEncoder().encode(p).length), [1024, 216]);
  assert.deepEqual(textPieces(''), []);
});
