// Drives Chromium with playwright-core for the browser end-to-end tests: one
// JSON command a line on standard input, one JSON answer a line on standard
// output ({"ok":true,"value":…} or {"ok":false,"error":"…"}).
//   node browser_driver.mjs   (CHROMIUM names the browser; HOME its profile,
//                              where the local authority is trusted)
import { createInterface } from 'node:readline';
import { chromium } from '../../programs/web/node_modules/playwright-core/index.mjs';

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  // As root, Chromium runs only without its sandbox; the test namespace has no other user.
  args: ['--no-sandbox', '--disable-dev-shm-usage'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
const console = [];
async function openTab() {
  const tab = await context.newPage();
  tab.on('console', (m) => console.push(`${m.type()}: ${m.text()}`));
  tab.on('pageerror', (e) => console.push(`error: ${e.message}`));
  return tab;
}
// Commands go to the newest tab; closing it goes back to the one before.
const tabs = [await openTab()];
let page = tabs[0];

// Polled from outside: the page's policy allows no string evaluation inside it.
async function waitFor(expression, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(expression).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const commands = {
  goto: ({ url }) => page.goto(url).then((r) => r?.status()),
  reload: () => page.reload().then((r) => r?.status()),
  fill: ({ selector, text }) => page.fill(selector, text),
  click: ({ selector }) => page.click(selector),
  clickText: ({ selector, text }) => page.locator(selector, { hasText: text }).first().click(),
  waitFor: ({ expression, timeoutMs = 30000 }) => waitFor(expression, timeoutMs),
  eval: ({ expression }) => page.evaluate(expression),
  mouseMove: ({ x, y }) => page.mouse.move(x, y),
  mouseDown: () => page.mouse.down(),
  mouseUp: () => page.mouse.up(),
  type: ({ text }) => page.keyboard.type(text, { delay: 20 }),
  press: ({ key }) => page.keyboard.press(key),
  screenshot: ({ path, clip }) => page.screenshot({ path, clip }).then((png) => png.toString('base64')),
  console: () => console.slice(),
  // From the next page load on, every peer connection of the pages also asks
  // the STUN server at `url`, as a STUN name with a second address would.
  addStunServer: ({ url }) => context.addInitScript((extra) => {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(config = {}, ...rest) {
        super({ ...config, iceServers: [...(config.iceServers ?? []), { urls: extra }] }, ...rest);
      }
    };
  }, url),
  newTab: async () => {
    tabs.push(await openTab());
    page = tabs.at(-1);
  },
  closeTab: async () => {
    await tabs.pop().close();
    page = tabs.at(-1);
  },
  close: async () => {
    await browser.close();
    setImmediate(() => process.exit(0));
  },
};

for await (const line of createInterface({ input: process.stdin })) {
  const { op, ...args } = JSON.parse(line);
  try {
    const value = await commands[op](args);
    process.stdout.write(JSON.stringify({ ok: true, value: value ?? null }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e?.message ?? e) }) + '\n');
  }
}
await browser.close();
