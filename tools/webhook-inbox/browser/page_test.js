// The inbox's page in a real browser: Debian's headless Chromium, driven through the DevTools
// protocol by puppeteer-core, against a running webhook inbox that holds three incidents which
// pelvane delivered from the Zanth server simulator.
//
//   node page_test.js --pelvane BIN --zanth-sim BIN --webhook-inbox BIN
//                     [--chromium BIN] [--screenshot PNG] [--samples N]
//
// --screenshot writes the page with its three incidents to PNG; --samples delivers that many
// incidents after the page loaded (default 1) and prints the time from stored to shown of each.
// A missing browser, ffprobe or package fails the test.
'use strict';

const assert = require('node:assert/strict');
const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {describe, it, before, after} = require('node:test');
const puppeteer = require('puppeteer-core');
const {Webhook} = require('standardwebhooks');

const args = parseArgs(process.argv.slice(2));
const CAMERA = 'front-door';
// A zone 5:45 from UTC, so that a time in UTC and the local time differ in their minutes too.
const TIME_ZONE = 'Asia/Kathmandu';
const BOUND_MS = 60_000;  // how long a broken step may take to fail

function parseArgs(argv) {
  const out = {chromium: '/usr/bin/chromium', samples: 1};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    if (!(name in {pelvane: 1, zanthSim: 1, webhookInbox: 1, chromium: 1, screenshot: 1, samples: 1})) {
      throw new Error(`unknown flag ${argv[i]}`);
    }
    out[name] = argv[i + 1];
  }
  for (const need of ['pelvane', 'zanthSim', 'webhookInbox']) {
    if (!out[need]) throw new Error(`--${need.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())} is required`);
  }
  out.samples = Number(out.samples);
  return out;
}

// A started tool: its process and its standard output's lines, kept and waited for.
class Tool {
  constructor(file, toolArgs, env) {
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.child = spawn(file, toolArgs, {env, stdio: ['ignore', 'pipe', 'pipe']});
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({input: this.child.stdout}).on('line', (line) => {
      this.lines.push({line, at: performance.now()});
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  // The first line matching `pattern` and when it was read, once there is one.
  line(pattern) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
          `no line ${pattern} from ${path.basename(this.child.spawnargs[0])}; stderr: ${this.stderr}`)), BOUND_MS);
      const check = () => {
        const found = this.lines.find((l) => pattern.test(l.line));
        if (found) { clearTimeout(timer); resolve(found); }
        return Boolean(found);
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Ends the tool; fails unless it exits with status 0, as each does on SIGTERM (a sanitizer's
  // report changes that).
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const status = await this.exited;
    assert.equal(status, 0, `${path.basename(this.child.spawnargs[0])} exited with ${status}: ${this.stderr}`);
  }
}

// One HTTP request with the path sent as given; resolves to {status, headers, body}.
function request(url, {method = 'GET', headers = {}, body} = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({host: u.hostname, port: u.port, method, headers,
                              path: url.slice(u.origin.length)}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers,
                                   body: Buffer.concat(chunks)}));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// "2026-01-02 03:04:05" in TIME_ZONE, as the page writes a detection time.
function localTime(ms) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: TIME_ZONE, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).formatToParts(new Date(ms)).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}:${parts.second}`;
}

// The rows that the page shows, top to bottom.
function rows(page) {
  return page.$$eval('main article', (articles) => articles.map((a) => {
    const text = (field) => a.querySelector(`[data-field="${field}"]`)?.textContent;
    return {
      id: a.dataset.id, label: text('label'), time: text('time'), camera: text('camera'),
      confidence: text('confidence'), delivery: text('delivery'), size: text('size'),
      signature: text('signature'),
      datetime: a.querySelector('time').dateTime, metadata: a.querySelector('a')?.href,
      problem: a.querySelector('.problem').hidden ? '' : a.querySelector('.problem').textContent,
    };
  }));
}

describe('the inbox page', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'inbox-page-'));
  const inboxDir = path.join(work, 'inbox');
  const detections = [];  // as added to the simulator, oldest first
  const tools = [];
  const consoleErrors = [];
  const dialogs = [];
  const clipStatuses = [];
  let sim; let inbox; let pelvane; let browser; let page; let inboxUrl; let simUrl;
  let nextId = 1;

  // Adds a detection to the simulator's feed, which pelvane then delivers.
  async function addDetection(label, timeMs) {
    const d = {id: String(nextId++), time_ms: timeMs, playback_ms: timeMs, channel: 1,
               event_type: 'object', label, confidence: 0.6 + 0.1 * (nextId % 4), source: 'sim'};
    const res = await request(`${simUrl}/_sim/detections`, {method: 'POST', body: JSON.stringify([d])});
    assert.equal(res.status, 200, res.body.toString());
    detections.push(d);
    return d;
  }

  // Delivers an incident to the inbox as pelvane would, straight from the test; with `omitted`
  // and no clip, the metadata part alone, as pelvane sends an incident whose clip is over its cap.
  // With `secret`, signed by the standardwebhooks library as a Standard Webhooks sender signs.
  async function deliver({camera, id, label, timeMs, clip, omitted, url = inboxUrl, secret,
                          status = 201}) {
    const delivery = `${camera}:incident:${id}`;
    const metadata = JSON.stringify({
      plugin_id: 'page-test', camera_id: camera, delivery_id: delivery,
      detection: {id, time_ms: timeMs, label, confidence: 0.5},
      clip: {stream: 'main', from_ms: 1, to_ms: 2, ...(omitted === undefined ? {} : {omitted})},
    });
    const boundary = 'page-test-boundary';
    const head = (disposition, type) =>
      `Content-Disposition: form-data; ${disposition}\r\nContent-Type: ${type}\r\n\r\n`;
    const parts = [Buffer.from(`--${boundary}\r\n${head('name=metadata', 'application/json')}${metadata}`)];
    if (clip !== undefined) {
      parts.push(Buffer.from(`\r\n--${boundary}\r\n${head('name=clip; filename=clip.mp4', 'video/mp4')}`),
                 Buffer.from(clip));
    }
    const body = Buffer.concat([...parts, Buffer.from(`\r\n--${boundary}--\r\n`)]);
    const headers = {
      'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Authorization': 'Bearer dt',
      'X-Zanth-Plugin-ID': 'page-test', 'X-Zanth-Delivery-ID': delivery,
    };
    if (secret) {
      const now = new Date();
      Object.assign(headers, {'webhook-id': delivery, 'webhook-timestamp': String(Math.floor(now / 1000)),
                              'webhook-signature': new Webhook(secret).sign(delivery, now, body)});
    }
    const res = await request(`${url}incidents`, {method: 'POST', body, headers});
    assert.equal(res.status, status, res.body.toString());
    return {delivery, answer: res.body.toString()};
  }

  before(async () => {
    if (!fs.existsSync(args.chromium)) {
      throw new Error(`no browser at ${args.chromium}: scripts/install-deps.sh test installs chromium`);
    }
    execFileSync('ffprobe', ['-version'], {stdio: 'ignore'});  // fails the test when missing
    const env = {...process.env};
    sim = new Tool(args.zanthSim, ['--listen', '127.0.0.1:0', '--camera', CAMERA, '--token', 'zt'], env);
    tools.push(sim);
    inbox = new Tool(args.webhookInbox, ['--listen', '127.0.0.1:0', '--dir', inboxDir, '--token', 'dt'], env);
    tools.push(inbox);
    simUrl = 'http://' + (await sim.line(/^listening=/)).line.slice('listening='.length);
    inboxUrl = (await inbox.line(/^listening url=/)).line.slice('listening url='.length);

    const now = Date.now();
    for (const [label, ago] of [['person', 30_000], ['car', 20_000], ['dog', 10_000]]) {
      await addDetection(label, now - ago);
    }
    pelvane = new Tool(args.pelvane, [], {
      PATH: process.env.PATH, ZANTH_BASE_URL: simUrl, ZANTH_API_TOKEN: 'zt',
      DESTINATION_URL: `${inboxUrl}incidents`, DESTINATION_TOKEN: 'dt', CAMERA_ID: CAMERA,
      LABELS: 'person,car,dog', POLL_SECONDS: '1', ZANTH_PLUGIN_STATE_DIR: path.join(work, 'state'),
      ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /SAN_OPTIONS$/.test(k))),
    });
    tools.push(pelvane);
    for (const d of detections) await inbox.line(new RegExp(`^delivery_id=${CAMERA}:incident:${d.id} `));

    browser = await puppeteer.launch({
      executablePath: args.chromium,
      headless: true,
      userDataDir: path.join(work, 'profile'),
      args: ['--no-sandbox', '--disable-gpu', '--disable-component-update'],
      timeout: BOUND_MS,
    });
    page = await browser.newPage();
    await page.emulateTimezone(TIME_ZONE);
    await page.setViewport({width: 1000, height: 1100});
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push(String(e)));
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    page.on('response', (r) => { if (r.url().includes('/clip.mp4')) clipStatuses.push(r.status()); });
    const loaded = await page.goto(inboxUrl, {waitUntil: 'load'});
    console.log(`page weight: ${(await loaded.buffer()).length} bytes (HTML, CSS and script)`);
    await page.waitForFunction((n) => document.querySelectorAll('main article').length === n,
                               {timeout: BOUND_MS}, detections.length);
    await page.evaluate(() => { window.loadedOnce = true; });
  });

  after(async () => {
    if (browser) await browser.close();
    // pelvane first, so that it never meets its peers gone.
    const failures = [];
    for (const t of tools.reverse()) await t.stop().catch((e) => failures.push(e));
    fs.rmSync(work, {recursive: true, force: true});
    if (failures.length > 0) throw failures[0];
  });

  it('lists the three incidents newest first, with labels and local times', async () => {
    const shown = await rows(page);
    const want = [...detections].reverse();
    assert.deepEqual(shown.map((r) => r.label), want.map((d) => d.label));
    for (const [i, d] of want.entries()) {
      assert.equal(shown[i].time, localTime(d.time_ms));
      assert.equal(shown[i].datetime, new Date(d.time_ms).toISOString());
      assert.equal(shown[i].camera, CAMERA);
      assert.equal(shown[i].delivery, `${CAMERA}:incident:${d.id}`);
      assert.equal(shown[i].confidence, d.confidence.toFixed(2));
      assert.equal(shown[i].problem, '');
      assert.equal(shown[i].signature, '—', 'this inbox checks no signature');
    }
    const metadata = await request(shown[0].metadata);
    assert.equal(JSON.parse(metadata.body).delivery_id, `${CAMERA}:incident:${want[0].id}`);
    if (args.screenshot) {
      // Each clip a second in, so that the picture shows a frame of it.
      await page.$$eval('video', (videos) => Promise.all(videos.map((v) => new Promise((resolve) => {
        v.addEventListener('seeked', resolve, {once: true});
        v.currentTime = 1;
      }))));
      await page.screenshot({path: args.screenshot, fullPage: true});
    }
  });

  it('plays the first clip: its duration is ffprobe\'s, and it seeks by byte ranges', async () => {
    const video = await page.$('main article video');
    const duration = await video.evaluate((v) => new Promise((resolve, reject) => {
      if (v.readyState >= HTMLMediaElement.HAVE_METADATA) return resolve(v.duration);
      v.addEventListener('loadedmetadata', () => resolve(v.duration), {once: true});
      v.addEventListener('error', () => reject(new Error(`media error ${v.error.code}`)), {once: true});
    }));
    const id = await page.$eval('main article', (a) => a.dataset.id);
    const probed = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration',
      '-of', 'default=noprint_wrappers=1:nokey=1', path.join(inboxDir, id, 'clip.mp4')]).toString());
    assert.ok(Math.abs(duration - probed) <= 0.1, `duration ${duration}, ffprobe ${probed}`);

    const seekedTo = await video.evaluate((v, bound) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no seeked event')), bound);
      v.addEventListener('seeked', () => { clearTimeout(timer); resolve(v.currentTime); }, {once: true});
      v.currentTime = v.duration / 2;
    }), BOUND_MS);
    assert.ok(Math.abs(seekedTo - duration / 2) < 0.5, `seeked to ${seekedTo}`);
    assert.ok(clipStatuses.includes(206), `clip answers: ${clipStatuses}`);
  });

  it('shows an incident delivered after the page loaded within 2 s, without a reload', async () => {
    // The first from pelvane; more samples straight from here at random moments, so that they
    // meet the page's polls at every phase.
    const times = [];
    for (let i = 0; i < args.samples; i++) {
      let delivery;
      if (i === 0) {
        delivery = `${CAMERA}:incident:${(await addDetection('person', Date.now())).id}`;
      } else {
        await new Promise((resolve) => setTimeout(resolve, Math.random() * 1000));
        const clip = fs.readFileSync(path.join(inboxDir, `${CAMERA}%3Aincident%3A1`, 'clip.mp4'));
        ({delivery} = await deliver({camera: CAMERA, id: String(nextId++), label: 'person', timeMs: Date.now(), clip}));
      }
      const stored = await inbox.line(new RegExp(`^delivery_id=${delivery} `));
      await page.waitForFunction(
          (want) => document.querySelector('main article [data-field="delivery"]')?.textContent === want,
          {polling: 'mutation', timeout: BOUND_MS}, delivery);
      times.push(performance.now() - stored.at);
    }
    console.log(`stored to shown, ms: ${times.map((t) => t.toFixed(0)).join(' ')}`);
    assert.ok(Math.max(...times) < 2000, `stored to shown took ${times} ms`);
    assert.equal(await page.evaluate(() => window.loadedOnce), true, 'the page was reloaded');
  });

  it('shows the markup in a delivery as text and runs none of its script', async () => {
    const camera = '<script>alert("camera")</script>';
    const label = '<img src=x onerror=alert("label")> & "quotes" \u202e\u{1F6AA}';
    const {delivery} = await deliver({camera, id: '7', label, timeMs: Date.now() + 60_000,
                                      clip: '<script>alert("clip")</script>'});

    await page.waitForFunction(() => document.querySelector('main article .problem:not([hidden])'),
                               {timeout: BOUND_MS});
    const [top] = await rows(page);
    assert.equal(top.label, label);
    assert.equal(top.camera, camera);
    assert.equal(top.delivery, delivery);
    assert.equal(top.problem, 'clip cannot be played');
    assert.equal(JSON.parse((await request(top.metadata)).body).camera_id, camera);
    assert.deepEqual(await page.evaluate(() => [
      document.querySelectorAll('img').length, document.querySelectorAll('script').length]), [0, 1]);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(consoleErrors, []);
  });

  it('says why an incident came without its clip', async () => {
    const {delivery} = await deliver({camera: CAMERA, id: '8', label: 'truck', timeMs: Date.now() + 120_000,
                                      omitted: 'clip exceeds 9 bytes'});
    await page.waitForFunction(
        (want) => document.querySelector('main article [data-field="delivery"]')?.textContent === want,
        {polling: 'mutation', timeout: BOUND_MS}, delivery);
    const [top] = await rows(page);
    assert.equal(top.label, 'truck');
    assert.equal(top.size, '—');
    assert.equal(top.problem, 'clip omitted: clip exceeds 9 bytes');
    assert.equal(await page.$eval('main article', (a) => a.querySelectorAll('video').length), 0);
    assert.deepEqual(consoleErrors, []);
  });

  it('marks an incident whose signature an inbox with SIGNING_SECRETS verified', async () => {
    // A second inbox, in rotation: the new secret first, the old one second. The sender signs
    // with the old one, as a sender not yet rotated does.
    const key = (byte) => `whsec_${Buffer.alloc(32, byte).toString('base64')}`;
    const signed = new Tool(args.webhookInbox, ['--listen', '127.0.0.1:0', '--dir', path.join(work, 'signed'),
                                               '--token', 'dt'],
                            {...process.env, SIGNING_SECRETS: `${key(1)} ${key(2)}`});
    tools.push(signed);
    const url = (await signed.line(/^listening url=/)).line.slice('listening url='.length);
    const clip = fs.readFileSync(path.join(inboxDir, `${CAMERA}%3Aincident%3A1`, 'clip.mp4'));
    const incident = {camera: CAMERA, id: '9', label: 'fox', timeMs: Date.now(), clip, url};
    const refused = await deliver({...incident, status: 401});
    assert.deepEqual(JSON.parse(refused.answer), {error: 'webhook-id is missing'});
    const wrong = await deliver({...incident, secret: key(3), status: 401});
    assert.deepEqual(JSON.parse(wrong.answer), {error: 'webhook-signature has no signature that matches'});
    const {delivery} = await deliver({...incident, secret: key(2)});
    await signed.line(new RegExp(`^delivery_id=${delivery} .* signed_with_secret=2$`));

    const other = await browser.newPage();
    try {
      other.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
      await other.goto(url, {waitUntil: 'load'});
      await other.waitForFunction(() => document.querySelectorAll('main article').length === 1,
                                  {timeout: BOUND_MS});
      const [top] = await rows(other);
      assert.equal(top.delivery, delivery);
      assert.equal(top.signature, 'verified, secret 2');
      assert.equal(top.problem, '');
    } finally {
      await other.close();
    }
    assert.doesNotMatch(signed.stderr, /AQEBAQEB|AgICAgIC/, 'no secret on standard error');
    assert.deepEqual(consoleErrors, []);
  });

  it('refuses a path that climbs out of the inbox directory', async () => {
    const other = await browser.newPage();
    try {
      const answer = await other.goto(`${inboxUrl}stored/..%2F..%2F..%2F..%2Fetc%2Fpasswd`);
      assert.equal(answer.status(), 404);
      assert.doesNotMatch(await other.content(), /root:/);
    } finally {
      await other.close();
    }
    for (const climb of ['stored/../../../../etc/passwd', 'stored/..%2Finbox/clip.mp4']) {
      assert.equal((await request(inboxUrl + climb)).status, 404, climb);
    }
  });
});
