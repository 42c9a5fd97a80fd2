// Video mode: the page offers to receive VP8 and says so in its hello; a host
// that can send it answers with a send-only VP8 section and sends the screen
// on that track, every other host sends JPEG frames on the channel as before.

export const VIDEO_CODEC = 'vp8';
// Whether a browser that has never been told asks for video.
export const VIDEO_BY_DEFAULT = false;
const SETTING = 'orvalis-video';

// The setting as saved in `storage` (localStorage or a test's own), or the
// default when there is none or the storage cannot be read.
export function videoWanted(storage) {
  let saved = null;
  try {
    saved = storage?.getItem(SETTING) ?? null;
  } catch {
    // Storage turned off: the default.
  }
  if (saved === 'on') return true;
  if (saved === 'off') return false;
  return VIDEO_BY_DEFAULT;
}

export function saveVideoWanted(storage, wanted) {
  try {
    storage?.setItem(SETTING, wanted ? 'on' : 'off');
  } catch {
    // Not kept past this page; it still applies to this page's sessions.
  }
}

// The codecs the page lets its video section offer: VP8 only, so that the host
// finds it and the sealed offer stays small.
export function vp8Only(codecs) {
  return codecs.filter((c) => c.mimeType.toLowerCase() === 'video/vp8');
}

const lines = (sdp) => sdp.split(/\r?\n/);

// The first m=video section's line range [start, end) in `all`, or null.
function videoSection(all) {
  const start = all.findIndex((l) => l.startsWith('m=video '));
  if (start < 0) return null;
  let end = all.findIndex((l, i) => i > start && l.startsWith('m='));
  if (end < 0) end = all.length;
  return { start, end };
}

// The payload types under which a section's "a=rtpmap:PT VP8/90000" lines name VP8.
function vp8PayloadTypes(section) {
  const types = [];
  for (const line of section) {
    const m = /^a=rtpmap:(\d+) +VP8\/90000$/i.exec(line);
    if (m) types.push(m[1]);
  }
  return types;
}

// The offer with its first video section cut down to VP8: the other formats
// and their rtpmap, fmtp and rtcp-fb lines dropped. For a browser without
// setCodecPreferences, whose offer lists every codec it knows (retransmission
// formats of the dropped codecs included). An offer without a VP8 video
// section comes back as it was.
export function keepVp8InOffer(sdp) {
  const all = lines(sdp);
  const range = videoSection(all);
  if (!range) return sdp;
  const section = all.slice(range.start, range.end);
  const keep = vp8PayloadTypes(section);
  if (!keep.length) return sdp;
  const kept = new Set(keep);
  const media = section[0].split(' ');
  const out = [[...media.slice(0, 3), ...media.slice(3).filter((pt) => kept.has(pt))].join(' ')];
  for (const line of section.slice(1)) {
    const m = /^a=(?:rtpmap|fmtp|rtcp-fb):(\d+|\*)[ ]/.exec(line);
    if (m && m[1] !== '*' && !kept.has(m[1])) continue;
    out.push(line);
  }
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  return [...all.slice(0, range.start), ...out, ...all.slice(range.end)].join(eol);
}

// Whether the host's answer sends VP8 on its first video section: active,
// send-only, and VP8 among its formats. Only then does the screen come as video.
export function answerSendsVp8(sdp) {
  const all = lines(sdp);
  const range = videoSection(all);
  if (!range) return false;
  const section = all.slice(range.start, range.end);
  const media = section[0].split(' ');
  if (!(Number(media[1]) > 0)) return false;
  const directions = ['sendrecv', 'sendonly', 'recvonly', 'inactive'];
  const direction = section.map((l) => l.slice(2)).filter((a) => directions.includes(a)).at(-1) ?? 'sendrecv';
  if (direction !== 'sendonly') return false;
  return vp8PayloadTypes(section).some((pt) => media.slice(3).includes(pt));
}
