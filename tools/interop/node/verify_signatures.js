'use strict';
// Verifies saved webhook requests with the two Node libraries of Standard Webhooks: the
// standardwebhooks package and svix. Both are given the body's raw bytes, as a receiver must.
//
// Usage: node verify_signatures.js CHECKS   (after npm ci in this directory)
//
// CHECKS holds one JSON object a line: {"body": FILE, "headers": {...}, "secret": "whsec_...",
// "now": UNIX_SECONDS}; "now" sets the clock that the libraries check the timestamp against (absent
// or 0: the real one). Prints "verifier standardwebhooks/V svix/V" and then, for each check in
// order, one line {"standardwebhooks": OUTCOME, "svix": OUTCOME} where OUTCOME is
// {"ok": true|false, "reason": the library's error message when refused}.
//
// svix 1.x (the last that runs on Node 18) verifies through standardwebhooks, which package.json
// overrides to the version that signs raw bytes, and then parses the body as JSON, which a form is
// not: its SyntaxError comes after the signature matched, so it counts as verified here.
const fs = require('node:fs');
const {Webhook: StandardWebhook} = require('standardwebhooks');
const {Webhook: SvixWebhook} = require('svix');

function outcome(verify) {
  try {
    verify();
    return {ok: true, reason: ''};
  } catch (e) {
    return {ok: false, reason: String(e.message)};
  }
}

// Runs `f` with Date.now answering `now` (seconds), which is where both libraries read the clock.
function at(now, f) {
  if (!now) return f();
  const realNow = Date.now;
  Date.now = () => now * 1000;
  try {
    return f();
  } finally {
    Date.now = realNow;
  }
}

function check({body: file, headers, secret, now}) {
  const body = fs.readFileSync(file);
  return at(now, () => ({
    standardwebhooks: outcome(
        () => new StandardWebhook(secret).verify(body, headers, {jsonParse: false})),
    svix: outcome(() => {
      try {
        new SvixWebhook(secret).verify(body, headers);
      } catch (e) {
        if (!(e instanceof SyntaxError)) throw e;
      }
    }),
  }));
}

const version = (name) => require(`${name}/package.json`).version;
process.stdout.write(`verifier standardwebhooks/${version('standardwebhooks')} ` +
                     `svix/${version('svix')}\n`);
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line.trim() !== '') process.stdout.write(JSON.stringify(check(JSON.parse(line))) + '\n');
}
