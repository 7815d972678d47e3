#!/usr/bin/python3
"""A webhook receiver that reads each form with werkzeug, as a Flask app does.

Usage: /usr/bin/python3 werkzeug_receiver.py   (Debian's python3, which has python3-werkzeug)

Listens on a free port of 127.0.0.1 and prints "listening port=N reader=werkzeug/V". Each request
is read through request.form and request.files, answered 201 (400 when the form cannot be read)
and reported as one JSON line on standard output (receiver_report.py). request.form keeps no media
type, so a field's is reported empty.
"""
import sys
from importlib.metadata import version

from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

import receiver_report


def read_form(request, report):
    """Reports the form that werkzeug read: request.form and request.files, as Flask's are."""
    for name, value in request.form.items(multi=True):
        receiver_report.add_part(report, name, "", "", [value.encode()])
    for name, upload in request.files.items(multi=True):
        chunks = iter(lambda: upload.stream.read(65536), b"")
        receiver_report.add_part(report, name, upload.filename or "", upload.content_type or "",
                                 chunks)
    receiver_report.add_metadata(report, request.form.get("metadata"))


def receive(request):
    """Reads and reports one request; the status to answer."""
    return receiver_report.handle(request.method, request.path, request.headers.get,
                                  lambda report: read_form(request, report))


@Request.application
def application(request):
    return Response(status=receive(request))


def main():
    server = make_server("127.0.0.1", 0, application)
    receiver_report.emit_listening(server.server_port, "werkzeug/" + version("werkzeug"))
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
