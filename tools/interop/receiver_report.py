"""The report that the Python receivers print of each request, one JSON line on standard output.

A report holds the request's method, path and headers (Content-Type, the two X-Zanth headers,
Content-Length and Transfer-Encoding as the server passed them on), each part's name, filename,
media type, length and SHA-256, the metadata part's JSON as parsed and its keys as dotted paths,
and the error that ended the reading, if any.
"""
import hashlib
import json
import os


def new_report(method, path, header):
    """A report of a request whose header values `header(name)` gives (None when absent)."""
    def value(name):
        return header(name) or ""

    return {"method": method, "path": path, "content_type": value("Content-Type"),
            "plugin_id": value("X-Zanth-Plugin-Id"), "delivery_id": value("X-Zanth-Delivery-Id"),
            "content_length": value("Content-Length"),
            "transfer_encoding": value("Transfer-Encoding"), "parts": [], "error": ""}


def add_part(report, name, filename, content_type, chunks):
    digest = hashlib.sha256()
    size = 0
    for chunk in chunks:
        digest.update(chunk)
        size += len(chunk)
    report["parts"].append({"name": name, "filename": filename, "content_type": content_type,
                            "size": size, "sha256": digest.hexdigest()})


def _key_paths(value, prefix=""):
    if not isinstance(value, dict):
        return []
    paths = []
    for key, inner in value.items():
        path = prefix + key
        paths.append(path)
        paths.extend(_key_paths(inner, path + "."))
    return paths


def add_metadata(report, text):
    """Parses the metadata part's text into the report; raises when there is none."""
    if text is None:
        raise ValueError("no metadata part; the form has %d parts" % len(report["parts"]))
    metadata = json.loads(text)
    report["metadata"] = metadata
    report["metadata_keys"] = sorted(_key_paths(metadata))


def _write_line(text):
    # File descriptor 1 itself: uWSGI's Python points sys.stdout at standard error.
    data = (text + "\n").encode()
    while data:
        data = data[os.write(1, data):]


def emit(report):
    _write_line(json.dumps(report))


def handle(method, path, header, read_form):
    """Reports one request: read_form(report) fills in its parts; an exception it raises is
    reported to the test, which shows it. The status to answer: 201, or 400 after an exception."""
    report = new_report(method, path, header)
    status = 201
    try:
        read_form(report)
    except Exception as e:
        report["error"] = repr(e)
        status = 400
    emit(report)
    return status


def emit_listening(port, reader):
    """The line that tells the test where the receiver listens and which reader it runs."""
    _write_line("listening port=%d reader=%s" % (port, reader))
