'use strict';
// A webhook receiver that reads each form with busboy, the streaming reader under multer.
//
// Usage: node busboy_receiver.js   (after npm ci in this directory)
//
// Listens on a free port of 127.0.0.1 and prints "listening port=N reader=busboy/V". Each request
// is streamed through busboy, answered 201 (400 when the form cannot be read) and reported as one
// JSON line on standard output: the request's method, path and headers (Content-Length and
// Transfer-Encoding as sent), each part's name, filename, media type, length and SHA-256, the
// metadata part's JSON as parsed and its keys as dotted paths.
const crypto = require('node:crypto');
const http = require('node:http');
const busboy = require('busboy');
const {version} = require('busboy/package.json');

function keyPaths(value, prefix = '') {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return [];
  return Object.entries(value).flatMap(([key, inner]) =>
    [prefix + key, ...keyPaths(inner, prefix + key + '.')]);
}

function part(name, filename, contentType, size, digest) {
  return {name, filename, content_type: contentType, size, sha256: digest.digest('hex')};
}

function receive(req, res) {
  const report = {
    method: req.method,
    path: req.url,
    content_type: req.headers['content-type'] ?? '',
    plugin_id: req.headers['x-zanth-plugin-id'] ?? '',
    delivery_id: req.headers['x-zanth-delivery-id'] ?? '',
    content_length: req.headers['content-length'] ?? '',
    transfer_encoding: req.headers['transfer-encoding'] ?? '',
    parts: [],
    error: '',
  };
  let answered = false;
  const answer = (status, error) => {
    if (answered) return;
    answered = true;
    if (error) report.error = String(error);
    process.stdout.write(JSON.stringify(report) + '\n');
    res.writeHead(status).end();
    req.resume();  // the rest of a refused body is read and dropped
  };
  let form;
  try {
    form = busboy({headers: req.headers});
  } catch (e) {
    answer(400, e);
    return;
  }
  const fields = {};
  form.on('field', (name, value, info) => {
    fields[name] = value;
    const bytes = Buffer.from(value);
    report.parts.push(part(name, '', info.mimeType, bytes.length,
                           crypto.createHash('sha256').update(bytes)));
  });
  form.on('file', (name, stream, info) => {
    const digest = crypto.createHash('sha256');
    let size = 0;
    stream.on('data', (chunk) => {
      digest.update(chunk);
      size += chunk.length;
    });
    stream.on('end', () => report.parts.push(part(name, info.filename, info.mimeType, size, digest)));
  });
  form.on('error', (e) => answer(400, e));
  form.on('close', () => {
    try {
      report.metadata = JSON.parse(fields.metadata);
      report.metadata_keys = keyPaths(report.metadata).sort();
    } catch (e) {
      answer(400, e);
      return;
    }
    answer(201);
  });
  req.pipe(form);
}

const server = http.createServer(receive);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening port=${server.address().port} reader=busboy/${version}\n`);
});
