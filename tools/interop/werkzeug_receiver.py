#!/usr/bin/python3
"""A webhook receiver that reads each form with werkzeug, as a Flask app does.

Usage: /usr/bin/python3 werkzeug_receiver.py   (Debian's python3, which has python3-werkzeug)

Listens on a free port of 127.0.0.1 and prints "listening port=N reader=werkzeug/V". Each request
is read through request.form and request.files, answered 201 (400 when the form cannot be read)
and reported as one JSON line on standard output: the request's method, path and headers, each
part's name, filename, media type, length and SHA-256, the metadata part's JSON as parsed and its
keys as dotted paths. request.form keeps no media type, so a field's is reported empty.
"""
import hashlib
import json
import sys
from importlib.metadata import version

from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response


def key_paths(value, prefix=""):
    if not isinstance(value, dict):
        return []
    paths = []
    for key, inner in value.items():
        path = prefix + key
        paths.append(path)
        paths.extend(key_paths(inner, path + "."))
    return paths


def part(name, filename, content_type, chunks):
    digest = hashlib.sha256()
    size = 0
    for chunk in chunks:
        digest.update(chunk)
        size += len(chunk)
    return {"name": name, "filename": filename, "content_type": content_type, "size": size,
            "sha256": digest.hexdigest()}


def read_form(request, report):
    for name, value in request.form.items(multi=True):
        report["parts"].append(part(name, "", "", [value.encode()]))
    for name, upload in request.files.items(multi=True):
        chunks = iter(lambda: upload.stream.read(65536), b"")
        report["parts"].append(part(name, upload.filename or "", upload.content_type or "", chunks))
    metadata = json.loads(request.form["metadata"])
    report["metadata"] = metadata
    report["metadata_keys"] = sorted(key_paths(metadata))


@Request.application
def receive(request):
    report = {"method": request.method, "path": request.path,
              "content_type": request.headers.get("Content-Type", ""),
              "plugin_id": request.headers.get("X-Zanth-Plugin-Id", ""),
              "delivery_id": request.headers.get("X-Zanth-Delivery-Id", ""),
              "parts": [], "error": ""}
    status = 201
    try:
        read_form(request, report)
    except Exception as e:  # reported to the test, which shows it
        report["error"] = repr(e)
        status = 400
    print(json.dumps(report), flush=True)
    return Response(status=status)


def main():
    server = make_server("127.0.0.1", 0, receive)
    print(f"listening port={server.server_port} reader=werkzeug/{version('werkzeug')}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
