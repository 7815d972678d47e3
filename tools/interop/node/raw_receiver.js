'use strict';
// A webhook receiver that keeps each request's body as it arrived, for checks made afterwards
// on the very bytes (the signature verifier, verify_signatures.js).
//
// Usage: node raw_receiver.js DIR
//
// Listens on a free port of 127.0.0.1 and prints "listening port=N reader=node/V". Each request's
// body is written to DIR/N.body (N counting from 1), the request is answered 201 and reported as
// one JSON line on standard output: method, path, the headers that framing and signing concern
// (Content-Length and Transfer-Encoding as sent, the X-Zanth headers, and the three webhook-
// headers of Standard Webhooks as signature_headers), the body's file, length and SHA-256.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: node raw_receiver.js DIR\n');
  process.exit(2);
}
let received = 0;

function receive(req, res) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const file = path.join(dir, `${++received}.body`);
    fs.writeFileSync(file, body);
    const header = (name) => req.headers[name] ?? '';
    const report = {
      method: req.method,
      path: req.url,
      content_type: header('content-type'),
      plugin_id: header('x-zanth-plugin-id'),
      delivery_id: header('x-zanth-delivery-id'),
      content_length: header('content-length'),
      transfer_encoding: header('transfer-encoding'),
      signature_headers: {
        'webhook-id': header('webhook-id'),
        'webhook-timestamp': header('webhook-timestamp'),
        'webhook-signature': header('webhook-signature'),
      },
      body: file,
      size: body.length,
      sha256: crypto.createHash('sha256').update(body).digest('hex'),
    };
    process.stdout.write(JSON.stringify(report) + '\n');
    res.writeHead(201).end();
  });
}

const server = http.createServer(receive);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(
      `listening port=${server.address().port} reader=node/${process.versions.node}\n`);
});
