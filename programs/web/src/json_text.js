// JSON strings written as both ends of the protocol write them: <, >, & and
// the line separators escaped, control characters as \u00xx in lower case,
// and every lone surrogate (a byte that is no UTF-8, once encoded) as \ufffd.

const SHORT = { '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };

export function jsonString(text) {
  let out = '"';
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (SHORT[ch]) out += SHORT[ch];
    else if (cp < 0x20) out += '\\u00' + cp.toString(16).padStart(2, '0');
    else if (ch === '<' || ch === '>' || ch === '&' || cp === 0x2028 || cp === 0x2029)
      out += '\\u' + cp.toString(16).padStart(4, '0');
    else if (cp >= 0xd800 && cp <= 0xdfff) out += '\\ufffd';
    else out += ch;
  }
  return out + '"';
}

// Member lookup as the protocol reads it: an exact name first, then one that
// differs only in letter case.
export function member(object, name) {
  if (Object.hasOwn(object, name)) return object[name];
  let found;
  for (const key of Object.keys(object)) if (key.toLowerCase() === name) found = object[key];
  return found;
}
