// The page: pairing a new host, the saved hosts, and the session view with
// the remote screen, its status bar and the input that drives it.
import { dial } from './dial.js';
import { RelayError, relayUrl } from './relay.js';
import { canonical } from './phrase.js';
import { Session, SessionError } from './session.js';
import { forgetHost, listHosts, saveHost, updateHost } from './store.js';
import { keyAction, letterbox, pointerFraction, textPieces, WheelNotches } from './input.js';
import { NewestFrame } from './newest_frame.js';
import { saveVideoWanted, videoWanted } from './video.js';

/* global ORVALIS_STUN_HOST */
const STUN_HOST = typeof ORVALIS_STUN_HOST === 'string' ? ORVALIS_STUN_HOST : '';
const $ = (id) => document.getElementById(id);
// The page's settings; null where the browser keeps no storage for it.
const storage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

// What the figures of a session are read from (the benchmark reads them too).
// `offer`: why the last offer went when it did, with the gathering state then.
const metrics = { connectAt: 0, firstFrameAt: 0, offer: null, latencies: [], frameTimes: [] };
window.orvalisMetrics = metrics;

function defaultDeviceName() {
  const ua = navigator.userAgent;
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrom(e|ium)\//.test(ua) ? 'Chrome'
    : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const platform = /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad' : /Mac OS X/.test(ua) ? 'Mac'
    : /Android/.test(ua) ? 'Android' : /Windows/.test(ua) ? 'Windows' : /Linux/.test(ua) ? 'Linux' : 'this computer';
  return `${browser} on ${platform}`;
}

const VIEWED_ELSEWHERE = 'This host is already being viewed from another tab or device. End that session, then try again.';

function explain(error) {
  if (error instanceof RelayError) {
    if (error.reason === 'unreachable') return `Cannot reach the relay at ${new URL(relayUrl()).host}. Check the network and try again.`;
    if (error.reason === 'viewer there') return VIEWED_ELSEWHERE;
    if (error.reason === 'no answer') {
      return 'The host is not listening for this device: it is offline or sharing is paused, or it no longer knows this ' +
        'device (removed on the host). If it was removed, pair this browser again with a new phrase.';
    }
    return 'The host did not answer. It may be offline, paused or busy with another viewer, or it no longer knows this device ' +
      '(removed on the host). If it was removed, pair this browser again.';
  }
  if (error instanceof SessionError && error.reason === 'turned away') {
    return 'The host turned this connection away: it is busy with another viewer, or its sharing is paused. ' +
      'Try again once that session has ended or sharing is resumed.';
  }
  if (error instanceof SessionError) return `The host ended the session: ${error.message}.`;
  if (error?.reason === 'timed out' || error?.reason === 'failed' || error?.reason === 'closed') {
    return `No direct connection to the host could be made (${error.message}).`;
  }
  if (error?.reason === 'protocol') return `The host's answer did not check out (${error.message}).`;
  return `Something went wrong: ${error?.message ?? error}.`;
}

// Held while this tab connects to or views a saved host, so that another tab
// of this browser learns at once that the host is being viewed from here (the
// relay cannot tell: during a session neither side is in its room). Resolves
// to the function that lets go, or null when another tab holds it.
function holdHost(id) {
  if (!navigator.locks) return Promise.resolve(() => {});
  return new Promise((resolve, reject) => {
    navigator.locks.request(`orvalis-host-${id}`, { ifAvailable: true }, (lock) => {
      if (!lock) {
        resolve(null);
        return undefined;
      }
      return new Promise((release) => resolve(release));
    }).catch(reject);
  });
}

// ---------------------------------------------------------------- home view

async function showHome(message = '') {
  stopSession();
  $('video-mode').checked = videoWanted(storage());
  $('session').hidden = true;
  $('home').hidden = false;
  $('home-message').textContent = message;
  const hosts = await listHosts();
  const list = $('host-list');
  list.replaceChildren();
  for (const host of hosts) list.append(hostItem(host));
  $('saved').hidden = hosts.length === 0;
  $('pair-heading').textContent = hosts.length ? 'Pair another host' : 'Pair a new host';
}

function hostItem(host) {
  const item = document.createElement('li');
  const connect = document.createElement('button');
  connect.className = 'host';
  const name = document.createElement('span');
  name.textContent = host.label || host.hostName;
  const as = document.createElement('span');
  as.className = 'as';
  as.textContent = `as ${host.deviceName}`;
  connect.append(name, as);
  connect.title = `Connect to ${host.hostName} as “${host.deviceName}”`;
  connect.addEventListener('click', () => connectTo(host));
  item.append(connect);
  const rename = document.createElement('button');
  rename.className = 'small';
  rename.textContent = 'Rename';
  rename.addEventListener('click', async () => {
    const label = prompt('Name shown here for this host:', host.label || host.hostName);
    if (label === null) return;
    await updateHost(host.id, { label: label.trim().slice(0, 64) });
    showHome();
  });
  const forget = document.createElement('button');
  forget.className = 'small';
  forget.textContent = 'Forget';
  forget.addEventListener('click', async () => {
    if (!confirm(`Forget ${host.label || host.hostName}? Connecting again will need a new pairing phrase.`)) return;
    await forgetHost(host.id);
    showHome();
  });
  item.append(rename, forget);
  if (host.noAnswerAt) {
    const hint = document.createElement('p');
    hint.className = 'hint no-answer';
    hint.textContent = 'Did not answer last time: it was offline or paused, or it no longer knows this device ' +
      '(removed on the host). ';
    const again = document.createElement('button');
    again.className = 'link';
    again.textContent = 'Pair again';
    again.addEventListener('click', () => {
      $('phrase').focus();
      $('device-name').value = host.deviceName;
    });
    hint.append(again);
    item.append(hint);
  }
  return item;
}

function derivePairingKey(phrase) {
  const worker = new Worker(document.querySelector('meta[name="orvalis-derive-worker"]').content);
  return new Promise((resolve, reject) => {
    worker.onmessage = (e) => {
      worker.terminate();
      if (e.data.error) reject(new Error(e.data.error));
      else resolve(e.data.key);
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message || 'the key derivation failed'));
    };
    worker.postMessage({ phrase });
  });
}

async function pair(event) {
  event.preventDefault();
  const status = $('pair-status');
  const phrase = canonical($('phrase').value);
  if (!phrase) {
    status.textContent = 'That is not a pairing phrase: three words and two digits, as the host printed them ' +
      '(for example “abacus yodel zoom 42”).';
    return;
  }
  const deviceName = $('device-name').value.trim() || defaultDeviceName();
  const button = $('pair-button');
  button.disabled = true;
  try {
    status.textContent = 'Deriving the pairing key…';
    const key = await derivePairingKey(phrase);
    status.textContent = 'Connecting to the host…';
    let saved = null;
    await startSession({
      key,
      deviceName,
      save: async (hostName, deviceKey) => {
        saved = await saveHost(hostName, deviceName, deviceKey);
        deviceKey.fill(0);
        // From now on this tab views a saved host, as after a click on it.
        const release = await holdHost(saved.id);
        if (release && current) current.release = release;
      },
    });
    key.fill(0);
    $('phrase').value = '';
    status.textContent = '';
    if (saved && current) current.host = saved;
  } catch (error) {
    stopSession();
    status.textContent = explain(error);
    $('session').hidden = true;
    $('home').hidden = false;
  } finally {
    button.disabled = false;
  }
}

// ------------------------------------------------------------- session view

let current = null;  // { session, host, release }

function setState(text, state) {
  $('state').textContent = text;
  $('state').dataset.state = state;
}

async function connectTo(host) {
  metrics.connectAt = performance.now();
  metrics.firstFrameAt = 0;
  stopSession();
  const release = await holdHost(host.id);
  if (!release) {
    showLost(VIEWED_ELSEWHERE, host);
    return;
  }
  try {
    await startSession({ key: host.key, deviceName: host.deviceName, host, release });
    await updateHost(host.id, { lastUsed: Date.now(), noAnswerAt: 0 });
  } catch (error) {
    if (current?.release !== release) release();
    if (error instanceof RelayError && error.reason === 'no answer') await updateHost(host.id, { noAnswerAt: Date.now() });
    showLost(explain(error), host);
  }
}

async function startSession({ key, deviceName, save = null, host = null, release = () => {} }) {
  stopSession();
  $('home').hidden = true;
  $('session').hidden = false;
  $('lost').hidden = true;
  showSessionButtons(true);
  setState('Connecting…', 'connecting');
  clearFigures();
  metrics.offer = null;
  const link = await dial({
    key,
    stunHost: STUN_HOST,
    video: videoWanted(storage()),
    onrelay: () => setState('Waiting for the host…', 'connecting'),
    onoffer: (offer) => {
      metrics.offer = offer;
    },
  });
  const session = new Session(link);
  current = { session, host, release };
  const hostName = await session.start(deviceName, save);
  setState(`Connected to ${host?.label || hostName}`, 'connected');
  session.onframe = showFrame;
  if (link.video) showVideo(link.video.track);
  link.pc.addEventListener('connectionstatechange', () => {
    if (current?.session !== session || session.over) return;
    if (link.pc.connectionState === 'disconnected') setState('Connection interrupted, waiting for it to come back…', 'connecting');
    else if (link.pc.connectionState === 'connected') setState(`Connected to ${host?.label || hostName}`, 'connected');
  });
  session.onended = (why) => {
    if (current?.session !== session) return;
    showLost(why === 'disconnected' ? '' : `The connection to the host was lost (${why}).`, current.host);
  };
  $('keys').focus();
}

function stopSession() {
  stopVideo();
  if (!current) return;
  const { session, release } = current;
  current = null;
  session.onended = null;
  session.close();
  release();
}

// Disconnect and Keys are for a session that is there or on its way.
function showSessionButtons(shown) {
  $('disconnect').hidden = !shown;
  $('help-button').hidden = !shown;
  if (!shown) $('help').hidden = true;
}

function showLost(message, host) {
  stopSession();
  if (!message) {
    showHome();
    return;
  }
  $('home').hidden = true;
  $('session').hidden = false;
  setState('Disconnected', 'lost');
  showSessionButtons(false);
  clearFigures();
  $('lost-message').textContent = message;
  $('reconnect').hidden = !host;
  $('reconnect').onclick = () => connectTo(host);
  $('lost').hidden = false;
}

// Frames are decoded and drawn by a worker, into the canvas handed over to it
// on the first frame, so that the page's thread is left to the data channel
// and the input; where the canvas cannot be handed over, they are drawn here.
// Either way only the newest frame is decoded (newest_frame.js).
let drawFrame = null;
let imageSize = { width: 0, height: 0 };

function frameDrawer() {
  const canvas = $('screen');
  if (canvas.transferControlToOffscreen && typeof OffscreenCanvas !== 'undefined') {
    try {
      const worker = new Worker(document.querySelector('meta[name="orvalis-frame-worker"]').content);
      const offscreen = canvas.transferControlToOffscreen();
      worker.postMessage({ canvas: offscreen }, [offscreen]);
      worker.onmessage = (e) => frameDrawn(e.data.width, e.data.height);
      return (jpeg) => worker.postMessage({ jpeg }, [jpeg.buffer]);
    } catch {
      // Drawn here instead.
    }
  }
  const frames = new NewestFrame(
    (jpeg) => createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' })),
    (bitmap) => {
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      const { width, height } = bitmap;
      canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap);
      frameDrawn(width, height);
    },
  );
  return (jpeg) => frames.add(jpeg);
}

function showFrame(jpeg) {
  // Frames where video was asked for: the host sends no video after all.
  if (!$('video').hidden) stopVideo();
  drawFrame ??= frameDrawer();
  drawFrame(jpeg);
}

function frameDrawn(width, height, screen = $('screen')) {
  if (width !== imageSize.width || height !== imageSize.height) imageSize = { width, height };
  if (screen.dataset.width !== String(width) || screen.dataset.height !== String(height)) {
    screen.dataset.width = String(width);
    screen.dataset.height = String(height);
  }
  if (!metrics.firstFrameAt) {
    metrics.firstFrameAt = performance.now();
    showFigures();
  }
  if (current) {
    metrics.latencies.push(current.session.stats.latencyMs);
    metrics.frameTimes.push(performance.now());
    if (metrics.latencies.length > 5000) {
      metrics.latencies.shift();
      metrics.frameTimes.shift();
    }
    screen.dataset.frames = String(Number(screen.dataset.frames ?? 0) + 1);
  }
}

function formatRate(bytesPerSecond) {
  if (bytesPerSecond >= 1e6) return `${(bytesPerSecond / 1e6).toFixed(1)} MB/s`;
  return `${Math.round(bytesPerSecond / 1e3)} kB/s`;
}

function showFigures() {
  if (!current?.session.streaming) return;
  const { fps, bytesPerSecond, latencyMs } = current.session.rates();
  $('fps').textContent = `${fps.toFixed(1)} fps`;
  $('latency').textContent = `${latencyMs.toFixed(0)} ms`;
  $('rate').textContent = formatRate(bytesPerSecond);
}

function clearFigures() {
  for (const id of ['fps', 'latency', 'rate']) $(id).textContent = '';
}

setInterval(showFigures, 500);

// Video mode: the track plays in a <video> element in the canvas's place, of
// the same size and letterboxing (CSS object-fit in both), and each picture
// it presents counts as a frame drawn.
let videoShown = null;

function showVideo(track) {
  const video = $('video');
  video.srcObject = new MediaStream([track]);
  video.hidden = false;
  $('screen').hidden = true;
  video.play().catch(() => {});
  const shown = {};
  videoShown = shown;
  const drawn = () => {
    if (videoShown === shown && video.videoWidth && video.videoHeight) frameDrawn(video.videoWidth, video.videoHeight, video);
  };
  const presented = () => {
    if (videoShown !== shown) return;
    drawn();
    video.requestVideoFrameCallback(presented);
  };
  // Where pictures are not reported one by one, at least each change of size is.
  if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(presented);
  else video.addEventListener('resize', drawn);
}

function stopVideo() {
  const video = $('video');
  videoShown = null;
  video.pause();
  video.srcObject = null;
  video.hidden = true;
  delete video.dataset.frames;
  $('screen').hidden = false;
}

// ------------------------------------------------------------------- input

function send(event) {
  return current?.session.streaming ? current.session.send(event) : false;
}

// The element that shows the remote screen: the canvas, or the video element.
function surface() {
  return $('video').hidden ? $('screen') : $('video');
}

function imageRect() {
  const box = surface().getBoundingClientRect();
  const image = letterbox(box.width, box.height, imageSize.width, imageSize.height);
  return { ...image, x: image.x + box.left, y: image.y + box.top };
}

let pendingMove = null;
let moveScheduled = false;

function at(e, clamp = false) {
  return pointerFraction(e.clientX, e.clientY, imageRect(), clamp);
}

function installInput() {
  for (const canvas of [$('screen'), $('video')]) installPointer(canvas);
  installKeys();
}

function installPointer(canvas) {
  const keys = $('keys');
  const wheel = new WheelNotches();

  canvas.addEventListener('pointermove', (e) => {
    const p = at(e);
    if (!p) return;
    pendingMove = p;
    if (moveScheduled) return;
    moveScheduled = true;
    requestAnimationFrame(() => {
      moveScheduled = false;
      if (pendingMove) send({ kind: 'move', ...pendingMove });
      pendingMove = null;
    });
  });
  canvas.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    keys.focus();
    const p = at(e);
    if (!p) return;
    if (e.button === 0) {
      pendingMove = null;
      canvas.setPointerCapture(e.pointerId);
      send({ kind: 'down', ...p });
    }
  });
  canvas.addEventListener('pointerup', (e) => {
    if (e.button === 0) {
      pendingMove = null;
      send({ kind: 'up', ...at(e, true) });
    } else if (e.button === 2) {
      const p = at(e);
      if (p) send({ kind: 'right', ...p });
    }
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const p = at(e, true);
    const notches = wheel.add(e.deltaY, e.deltaMode);
    if (notches !== 0 && p) send({ kind: 'scroll', ...p, code: notches });
  }, { passive: false });
}

function installKeys() {
  const keys = $('keys');
  keys.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.altKey && e.key === 'Enter') {
      e.preventDefault();
      toggleFullScreen();
      return;
    }
    const action = keyAction(e);
    if (action === 'paste' || action === null) return;
    e.preventDefault();
    send(action);
  });
  keys.addEventListener('input', (e) => {
    if (e.isComposing || e.inputType === 'insertCompositionText') return;
    if (e.data && e.inputType.startsWith('insert')) for (const text of textPieces(e.data)) send({ kind: 'text', text });
    keys.value = '';
  });
  keys.addEventListener('compositionend', (e) => {
    if (e.data) for (const text of textPieces(e.data)) send({ kind: 'text', text });
    keys.value = '';
  });
  keys.addEventListener('paste', (e) => {
    e.preventDefault();
    const text = e.clipboardData?.getData('text/plain') ?? '';
    for (const piece of textPieces(text)) send({ kind: 'text', text: piece });
  });
  keys.addEventListener('blur', () => send({ kind: 'release' }));
}

async function toggleFullScreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  await $('session').requestFullscreen?.();
  // Where the browser allows it, full screen also takes the keys it keeps for itself.
  await navigator.keyboard?.lock?.().catch(() => {});
  $('keys').focus();
}

// ------------------------------------------------------------------- start

function start() {
  $('device-name').placeholder = defaultDeviceName();
  $('pair-form').addEventListener('submit', pair);
  $('disconnect').addEventListener('click', () => showHome());
  $('back').addEventListener('click', () => showHome());
  $('fullscreen').addEventListener('click', toggleFullScreen);
  $('help-button').addEventListener('click', () => {
    $('help').hidden = !$('help').hidden;
  });
  $('help-close').addEventListener('click', () => {
    $('help').hidden = true;
    $('keys').focus();
  });
  $('video-mode').addEventListener('change', (e) => saveVideoWanted(storage(), e.target.checked));
  installInput();
  showHome();
}

start();
