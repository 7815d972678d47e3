"""A webhook receiver that is a Flask app under uWSGI: one view reads request.form and
request.files.

Usage: uwsgi --plugin python3 --http-socket 127.0.0.1:0 --wsgi-file flask_receiver.py \
           --need-app --die-on-term --disable-logging
   or: uwsgi --plugin python3,http --http 127.0.0.1:0 ... (uWSGI's HTTP router in front)
(Debian's uwsgi, uwsgi-plugin-python3 and python3-flask). When the app is loaded it prints
"listening port=N reader=flask/V+uwsgi/V"; each request is answered 201 (400 when the form cannot
be read) and reported as one JSON line on standard output (receiver_report.py). request.form keeps
no media type, so the metadata part's is reported empty.
"""
import os
import socket
import sys
from importlib.metadata import version

import uwsgi
from flask import Flask, request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver_report  # noqa: E402 (from this file's directory)
from werkzeug_receiver import read_form  # noqa: E402

app = application = Flask(__name__)


@app.route("/", defaults={"path": ""}, methods=["POST"])
@app.route("/<path:path>", methods=["POST"])
def receive(path):
    status = receiver_report.handle(request.method, request.path, request.headers.get,
                                    lambda report: read_form(request, report))
    return "", status


def _listening_port():
    """The port that clients connect to: with --http-socket the worker's own socket; with --http
    the router's, which the worker inherits as its one other listening socket."""
    own = set(uwsgi.sockets)
    ports = {}
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            copy = os.dup(fd)
        except OSError:  # the listing's own descriptor, closed since
            continue
        try:
            sock = socket.socket(fileno=copy)
        except OSError:  # not a socket
            os.close(copy)
            continue
        with sock:
            if (sock.family == socket.AF_INET and
                    sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)):
                ports[fd] = sock.getsockname()[1]
    routers = [port for fd, port in ports.items() if fd not in own]
    return routers[0] if "http" in uwsgi.opt else ports[uwsgi.sockets[0]]


receiver_report.emit_listening(
    _listening_port(), "flask/%s+uwsgi/%s" % (version("flask"), uwsgi.version.decode()))
