"""A webhook receiver that is a Django project under gunicorn: one view reads request.POST and
request.FILES, through Django's own multipart reader.

Usage: PYTHONPATH=<this directory> gunicorn --config python:django_receiver \
           django_receiver:application
(Debian's gunicorn and python3-django). The module is both gunicorn's configuration (one sync
worker on a free port of 127.0.0.1) and the WSGI application. Once gunicorn listens it prints
"listening port=N reader=django/V+gunicorn/V"; each request is answered 201 (400 when the form
cannot be read) and reported as one JSON line on standard output (receiver_report.py). Django
keeps no media type for a field, so the metadata part's is reported empty.
"""
import django
import gunicorn
from django.conf import settings

import receiver_report

# Django's defaults, but for what a project of one view without a database needs. The defaults
# take a 6 MiB clip: a part with a filename is a file upload, kept in memory up to
# FILE_UPLOAD_MAX_MEMORY_SIZE (2.5 MB) and in a temporary file beyond, with no limit of its own;
# DATA_UPLOAD_MAX_MEMORY_SIZE (2.5 MB) counts the other fields, here the metadata alone.
settings.configure(
    DEBUG=False,
    SECRET_KEY="interop-test-receiver",
    ALLOWED_HOSTS=["127.0.0.1"],
    ROOT_URLCONF=__name__,
    INSTALLED_APPS=[],
    MIDDLEWARE=[],
)
django.setup()

from django.core.wsgi import get_wsgi_application  # noqa: E402 (needs the settings above)
from django.http import HttpResponse  # noqa: E402
from django.urls import re_path  # noqa: E402


def read_form(request, report):
    for name, values in request.POST.lists():
        for value in values:
            receiver_report.add_part(report, name, "", "", [value.encode()])
    for name, uploads in request.FILES.lists():
        for upload in uploads:
            receiver_report.add_part(report, name, upload.name or "", upload.content_type or "",
                                     upload.chunks())
    receiver_report.add_metadata(report, request.POST.get("metadata"))


def receive(request):
    status = receiver_report.handle(request.method, request.path, request.headers.get,
                                    lambda report: read_form(request, report))
    return HttpResponse(status=status)


urlpatterns = [re_path(r"", receive)]
application = get_wsgi_application()

# gunicorn's settings, read from this module by --config python:django_receiver.
bind = ["127.0.0.1:0"]
workers = 1
timeout = 120  # seconds of a request in the worker: generous, for a busy machine
accesslog = None


def when_ready(server):
    receiver_report.emit_listening(
        server.LISTENERS[0].sock.getsockname()[1],
        "django/%s+gunicorn/%s" % (django.get_version(), gunicorn.__version__))
