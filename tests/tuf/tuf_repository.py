#!/usr/bin/python3
"""A small TUF repository for the tests, written with python-tuf's metadata API and
securesystemslib's signers: DIR/metadata/ and DIR/targets/ are served, DIR/keys/ holds the keys.
Consistent snapshots throughout (VERSION.ROLE.json, HASH.NAME).

  tuf_repository.py init DIR [--root-keys N]     root, targets, snapshot, timestamp version 1
  tuf_repository.py add DIR FILE NAME [--role R] [--custom JSON]
                                                 the target (in the delegated role R, made when
                                                 missing, for NAME alone), then a new targets,
                                                 snapshot and timestamp
  tuf_repository.py expire DIR                   a new timestamp that expired on 2020-01-01
  tuf_repository.py pad-timestamp DIR BYTES      a new timestamp with BYTES of padding
  tuf_repository.py rotate-root DIR [--sign-old K]
                                                 a new root whose keys are new, signed by the new
                                                 keys and by K of the old ones (all by default)
"""
import argparse
import json
import os
import shutil
import sys
from datetime import datetime, timedelta, timezone

from cryptography.hazmat.primitives.serialization import load_pem_private_key
from securesystemslib.signer import CryptoSigner
from tuf.api.metadata import (DelegatedRole, Delegations, Metadata, MetaFile, Root, Snapshot,
                              TargetFile, Targets, Timestamp)
from tuf.api.serialization.json import JSONSerializer

TOP = ("root", "timestamp", "snapshot", "targets")


class Repository:
    def __init__(self, folder):
        self.folder = folder
        self.metadata = os.path.join(folder, "metadata")
        self.keys = os.path.join(folder, "keys")
        self.targets = os.path.join(folder, "targets")

    def expiry(self, days=7):
        return datetime.now(timezone.utc).replace(microsecond=0) + timedelta(days=days)

    def new_signer(self, name):
        signer = CryptoSigner.generate_ed25519()
        with open(os.path.join(self.keys, name + ".pem"), "wb") as out:
            out.write(signer.private_bytes)
        return signer

    def signers(self, role):
        found = []
        for name in sorted(os.listdir(self.keys)):
            if name.startswith(role + "-") and name.endswith(".pem"):
                with open(os.path.join(self.keys, name), "rb") as pem:
                    found.append(CryptoSigner(load_pem_private_key(pem.read(), None)))
        return found

    def load(self, role):
        return Metadata.from_file(os.path.join(self.metadata, role + ".json"))

    def write(self, role, metadata, signers):
        metadata.signatures.clear()
        for signer in signers:
            metadata.sign(signer, append=True)
        data = metadata.to_bytes(JSONSerializer(compact=False))
        names = [role + ".json"]
        if role != "timestamp":
            names.append("%d.%s.json" % (metadata.signed.version, role))
        for name in names:
            with open(os.path.join(self.metadata, name), "wb") as out:
                out.write(data)

    def init(self, root_keys):
        for folder in (self.metadata, self.keys, self.targets):
            os.makedirs(folder, exist_ok=True)
        root = Root(expires=self.expiry(365), consistent_snapshot=True)
        for role in TOP:
            count = root_keys if role == "root" else 1
            for n in range(count):
                root.add_key(self.new_signer("%s-%d" % (role, n)).public_key, role)
            root.roles[role].threshold = count
        self.write("root", Metadata(root), self.signers("root"))
        self.write("targets", Metadata(Targets(expires=self.expiry(90))), self.signers("targets"))
        self.publish_snapshot()

    def publish_snapshot(self, bump_targets=()):
        snapshot = Snapshot(expires=self.expiry())
        if os.path.exists(os.path.join(self.metadata, "snapshot.json")):
            snapshot.version = self.load("snapshot").signed.version + 1
        for name in sorted(os.listdir(self.metadata)):
            role = name[:-len(".json")]
            if name.endswith(".json") and "." not in role and role not in ("root", "timestamp",
                                                                             "snapshot"):
                snapshot.meta[role + ".json"] = MetaFile(self.load(role).signed.version)
        self.write("snapshot", Metadata(snapshot), self.signers("snapshot"))
        self.publish_timestamp()

    def publish_timestamp(self, expires=None, padding=0):
        timestamp = Timestamp(expires=expires or self.expiry(1))
        if os.path.exists(os.path.join(self.metadata, "timestamp.json")):
            timestamp.version = self.load("timestamp").signed.version + 1
        timestamp.snapshot_meta = MetaFile(self.load("snapshot").signed.version)
        if padding:
            timestamp.unrecognized_fields["padding"] = "x" * padding
        self.write("timestamp", Metadata(timestamp), self.signers("timestamp"))

    def add(self, file, name, role, custom):
        target = TargetFile.from_file(name, file)
        if custom:
            target.unrecognized_fields["custom"] = json.loads(custom)
        where = os.path.join(self.targets, os.path.dirname(name))
        os.makedirs(where, exist_ok=True)
        shutil.copyfile(file, os.path.join(
            where, target.hashes["sha256"] + "." + os.path.basename(name)))
        top = self.load("targets")
        top.signed.version += 1
        if role:
            path = os.path.join(self.metadata, role + ".json")
            if os.path.exists(path):
                delegated = self.load(role)
                delegated.signed.version += 1
            else:
                delegated = Metadata(Targets(expires=self.expiry(90)))
                signer = self.new_signer(role + "-0")
                if top.signed.delegations is None:
                    top.signed.delegations = Delegations(keys={}, roles={})
                top.signed.delegations.keys[signer.public_key.keyid] = signer.public_key
                top.signed.delegations.roles[role] = DelegatedRole(
                    role, [signer.public_key.keyid], 1, True, paths=[name])
            delegated.signed.targets[name] = target
            self.write(role, delegated, self.signers(role))
        else:
            top.signed.targets[name] = target
        self.write("targets", top, self.signers("targets"))
        self.publish_snapshot()

    def rotate_root(self, sign_old):
        root = self.load("root")
        old = self.signers("root")
        for keyid in list(root.signed.roles["root"].keyids):
            root.signed.revoke_key(keyid, "root")
        for name in os.listdir(self.keys):
            if name.startswith("root-"):
                os.rename(os.path.join(self.keys, name), os.path.join(self.keys, "old" + name))
        count = root.signed.roles["root"].threshold
        for n in range(count):
            root.signed.add_key(self.new_signer("root-%d" % n).public_key, "root")
        root.signed.version += 1
        kept = old if sign_old is None else old[:sign_old]
        self.write("root", root, kept + self.signers("root"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("folder")
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--root-keys", type=int, default=1)
    parser.add_argument("--role")
    parser.add_argument("--custom")
    parser.add_argument("--sign-old", type=int)
    arguments = parser.parse_args()
    repository = Repository(arguments.folder)
    if arguments.command == "init":
        repository.init(arguments.root_keys)
    elif arguments.command == "add":
        repository.add(arguments.rest[0], arguments.rest[1], arguments.role, arguments.custom)
    elif arguments.command == "expire":
        repository.publish_timestamp(expires=datetime(2020, 1, 1, tzinfo=timezone.utc))
    elif arguments.command == "pad-timestamp":
        repository.publish_timestamp(padding=int(arguments.rest[0]))
    elif arguments.command == "rotate-root":
        repository.rotate_root(arguments.sign_old)
    else:
        sys.exit("unknown command " + arguments.command)


if __name__ == "__main__":
    main()
