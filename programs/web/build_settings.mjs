// Build-time settings of the page. By default the page talks to the relay
// that serves it. Built with ORVALIS_WEB_RELAY_URL (wss://relay.example/direct/v1)
// it can be served from an origin of its own, apart from the relay, and then
// connects to that relay and, by the policy in its index.html, nowhere else.

import { RELAY_PATH } from './src/relay.js';

// The relay that a page built with `text` connects to: null for the relay that
// serves it, otherwise { url, origin } (origin as in a connect-src).
export function relaySetting(text) {
  if (!text) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`ORVALIS_WEB_RELAY_URL is not a URL: ${text}`);
  }
  if (url.protocol !== 'wss:' || url.username || url.password || url.search || url.hash) {
    throw new Error(`ORVALIS_WEB_RELAY_URL must be wss://HOST[:PORT]${RELAY_PATH}: ${text}`);
  }
  if (url.pathname === '/') url.pathname = RELAY_PATH;
  if (url.pathname !== RELAY_PATH) throw new Error(`ORVALIS_WEB_RELAY_URL must end in ${RELAY_PATH}: ${text}`);
  return { url: url.href, origin: `wss://${url.host}` };
}

// The policy a page served apart from the relay carries itself, as a static
// server may send none: what the relay sends with the page it serves, with the
// configured relay to connect to (frame-ancestors has no effect in a page).
export function pagePolicy(setting) {
  return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; style-src 'self'; " +
    `img-src 'self' blob:; connect-src 'self' ${setting.origin}; base-uri 'none'; form-action 'none'`;
}

// index.html with the policy right after its character set, ahead of
// everything it governs.
export function withPolicy(html, setting) {
  if (!setting) return html;
  const charset = '<meta charset="utf-8">';
  if (!html.includes(charset)) throw new Error('index.html has no <meta charset="utf-8">');
  return html.replace(charset, `${charset}\n<meta http-equiv="Content-Security-Policy" content="${pagePolicy(setting)}">`);
}
