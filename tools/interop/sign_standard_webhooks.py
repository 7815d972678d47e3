#!/usr/bin/python3
"""Signs a saved body as a Standard Webhooks sender does, with Python's own hmac: the reference
that the Node verifier is checked against, independent of pelvane.

Usage: SIGNING_SECRETS="whsec_... [whsec_...]" python3 sign_standard_webhooks.py BODY ID TIMESTAMP

Prints the webhook-signature value: for each secret, "v1," and the base64 HMAC-SHA256 of
"ID.TIMESTAMP." followed by the body's bytes, keyed with the base64-decoded secret after
"whsec_"; space separated, in the order of the secrets.
"""
import base64
import hashlib
import hmac
import os
import sys


def main(body_file, msg_id, timestamp):
    with open(body_file, "rb") as f:
        signed = f"{msg_id}.{timestamp}.".encode() + f.read()
    signatures = []
    for secret in os.environ["SIGNING_SECRETS"].split():
        if not secret.startswith("whsec_"):
            sys.exit("a secret does not start with whsec_")
        key = base64.b64decode(secret[len("whsec_"):], validate=True)
        digest = hmac.new(key, signed, hashlib.sha256).digest()
        signatures.append("v1," + base64.b64encode(digest).decode())
    print(" ".join(signatures))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
