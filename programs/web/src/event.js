// The one control record of the data channel and its wire form: tag 0, then
// compact JSON with the members in a fixed order and the empty ones left out.
import { jsonString, member } from './json_text.js';

export const TAG_EVENT = 0;
export const MAX_EVENT_JSON = 4096;

const utf8 = new TextEncoder();

export function base64(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function fromBase64(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) throw new Error('invalid base64');
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// Integers may be numbers or BigInts (for the whole signed 64-bit range).
const isZero = (value) => value === undefined || value === 0 || value === 0n;

// The event's JSON text, or null when it cannot be sent (a coordinate that is
// not finite, or more than 4096 bytes of JSON).
export function encodeEvent(event) {
  let json = '{"kind":' + jsonString(event.kind ?? '');
  if (event.name) json += ',"name":' + jsonString(event.name);
  if (event.key?.length) json += ',"key":"' + base64(event.key) + '"';
  for (const axis of ['x', 'y']) {
    const value = event[axis] ?? 0;
    if (!Number.isFinite(value)) return null;
    // Number's own shortest form: exponents below 1e-6 and from 1e21 on.
    if (value !== 0) json += `,"${axis}":` + String(value);
  }
  for (const field of ['code', 'flags']) {
    if (!isZero(event[field])) json += `,"${field}":` + String(event[field]);
  }
  if (event.text) json += ',"text":' + jsonString(event.text);
  if (event.video) json += ',"video":' + jsonString(event.video);
  json += '}';
  return utf8.encode(json).length > MAX_EVENT_JSON ? null : json;
}

// The whole message: tag 0 and the JSON bytes.
export function encodeMessage(event) {
  const json = encodeEvent(event);
  if (json === null) return null;
  const body = utf8.encode(json);
  const message = new Uint8Array(body.length + 1);
  message[0] = TAG_EVENT;
  message.set(body, 1);
  return message;
}

function take(object, name, type) {
  const value = member(object, name);
  if (value === undefined || value === null) return undefined;
  if (typeof value !== type) throw new Error(`invalid ${name}`);
  return value;
}

// An event message of the host (welcome, ready) to its record; throws on a
// message that is not an event or does not fit.
export function decodeEvent(message) {
  if (message.length < 2 || message[0] !== TAG_EVENT || message.length > MAX_EVENT_JSON + 1) {
    throw new Error('invalid message');
  }
  const value = JSON.parse(new TextDecoder().decode(message.subarray(1)));
  if (value === null) return { kind: '' };
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error('invalid event');
  const key = take(value, 'key', 'string');
  const code = take(value, 'code', 'number');
  const flags = take(value, 'flags', 'number');
  if ((code !== undefined && !Number.isInteger(code)) || (flags !== undefined && !Number.isInteger(flags))) {
    throw new Error('invalid number');
  }
  return {
    kind: take(value, 'kind', 'string') ?? '',
    name: take(value, 'name', 'string') ?? '',
    key: key ? fromBase64(key) : new Uint8Array(0),
    x: take(value, 'x', 'number') ?? 0,
    y: take(value, 'y', 'number') ?? 0,
    code: code ?? 0,
    flags: flags ?? 0,
    text: take(value, 'text', 'string') ?? '',
  };
}
