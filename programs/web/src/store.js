// The saved hosts of this browser, in IndexedDB: the host's name from its
// welcome, a name given here, and the device key as a WebCrypto key that can
// sign (HMAC) and never be read back.
import { importScheduleKey } from './keys.js';

const DB = 'orvalis-viewer';
const STORE = 'hosts';

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

let opened = null;
function db() {
  opened ??= new Promise((resolve, reject) => {
    const r = indexedDB.open(DB, 1);
    r.onupgradeneeded = () => r.result.createObjectStore(STORE, { keyPath: 'id', autoIncrement: true });
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
  return opened;
}

async function store(mode) {
  return (await db()).transaction(STORE, mode).objectStore(STORE);
}

export async function listHosts() {
  const hosts = await request((await store('readonly')).getAll());
  return hosts.sort((a, b) => b.lastUsed - a.lastUsed);
}

// The key's bytes are imported once and dropped; only the CryptoKey is kept.
// A host paired again replaces what was saved for it (its key is no longer any
// use: the host keeps the new pairing), keeping the name given to it here.
export async function saveHost(hostName, deviceName, keyBytes) {
  const key = await importScheduleKey(keyBytes);
  const now = Date.now();
  const s = await store('readwrite');
  const earlier = (await request(s.getAll())).filter((h) => h.hostName === hostName);
  for (const host of earlier) s.delete(host.id);
  const label = earlier.find((h) => h.label)?.label ?? '';
  const record = { hostName, label, deviceName, key, added: now, lastUsed: now, noAnswerAt: 0 };
  const id = await request(s.add(record));
  return { id, ...record };
}

export async function updateHost(id, change) {
  const s = await store('readwrite');
  const host = await request(s.get(id));
  if (!host) return;
  await request(s.put({ ...host, ...change }));
}

export async function forgetHost(id) {
  await request((await store('readwrite')).delete(id));
}
