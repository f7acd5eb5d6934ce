#!/usr/bin/python3
"""Writes data/key_vectors.json: for each key type the TUF code verifies, a public key as TUF
metadata carries it, a message and that key's signature of it, made by securesystemslib (the
signer the field's repositories use), and data/canonical_vectors.json: documents and their
canonical form as securesystemslib writes it. Run with the vendored securesystemslib:

  d=../shared/tuf-conformance/vendor
  PYTHONPATH=$d/shim:$d/ssl-src python3 -c 'import _crypto38shim, runpy; \
      runpy.run_path("tests/tuf/make_key_vectors.py", run_name="__main__")'
"""
import json
import os

from securesystemslib.formats import encode_canonical
from securesystemslib.signer import CryptoSigner

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b'{"_type":"timestamp","version":7}'


def key_vectors():
    vectors = []
    for name, signer in [
        ("ed25519", CryptoSigner.generate_ed25519()),
        ("ecdsa", CryptoSigner.generate_ecdsa()),
        ("rsa", CryptoSigner.generate_rsa()),
    ]:
        key = signer.public_key
        vectors.append({
            "name": name,
            "keytype": key.keytype,
            "scheme": key.scheme,
            "public": key.keyval["public"],
            "message": MESSAGE.decode(),
            "sig": signer.sign(MESSAGE).signature,
        })
    return vectors


def canonical_vectors():
    documents = [
        {"b": 1, "a": [True, False, None], "c": {"z": "", "y": -3}},
        {"quote": 'say "hi"', "back": "a\\b", "line": "one\ntwo", "tab": "\t"},
        {"\u00e9": "caf\u00e9", "\u20ac": 1, "e": "\u2603", "A": 18446744073709551615},
        [],
        {},
    ]
    return [{"document": d, "canonical": encode_canonical(d)} for d in documents]


def main():
    os.makedirs(os.path.join(HERE, "data"), exist_ok=True)
    for name, vectors in [("key_vectors.json", key_vectors()),
                          ("canonical_vectors.json", canonical_vectors())]:
        with open(os.path.join(HERE, "data", name), "w", encoding="utf-8") as out:
            json.dump(vectors, out, indent=1, ensure_ascii=False)
            out.write("\n")


if __name__ == "__main__":
    main()
