"""zorvan-repo's repositories as TUF clients read them: python-tuf's own client (ngclient, from
the conformance suite's vendored copy) and ours (zorvan-tuf-conformance), both over a local web
server, through a release, a second release, a rotated timestamp key, a rotated root key and
refreshes; and the tool's refusals and key modes.

    zorvan_repo_test.py ZORVAN_REPO ZORVAN_TUF_CONFORMANCE SUITE_FOLDER

Exits 77 (skipped) when SUITE_FOLDER (../shared/tuf-conformance beside the source tree) is absent.
"""

import functools
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

REPO_TOOL, OUR_CLIENT, SUITE = sys.argv[1:4]
del sys.argv[1:4]
if not os.path.isdir(os.path.join(SUITE, "vendor", "tuf-src")):
    print(f"skipped: {SUITE} is not beside the source tree, so python-tuf's client is not here")
    sys.exit(77)
for folder in ("shim", "tuf-src", "ssl-src"):
    sys.path.insert(0, os.path.join(SUITE, "vendor", folder))
import _crypto38shim  # noqa: E402,F401  (before securesystemslib: Debian's cryptography 38)
from tuf.api.exceptions import RepositoryError  # noqa: E402
from tuf.ngclient import Updater  # noqa: E402


def repo_tool(*arguments):
    return subprocess.run([REPO_TOOL, *arguments], capture_output=True, text=True)


def must(*arguments):
    done = repo_tool(*arguments)
    if done.returncode != 0:
        raise AssertionError(f"zorvan-repo {' '.join(arguments)}: {done.stderr}")
    return done.stdout


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


class Clients:
    """python-tuf's client and ours, each with its own trusted metadata, from root version 1."""

    def __init__(self, work, url, root):
        self.url = url
        self.python_metadata = os.path.join(work, "python-metadata")
        self.python_targets = os.path.join(work, "python-targets")
        self.our_metadata = os.path.join(work, "our-metadata")
        self.our_targets = os.path.join(work, "our-targets")
        for folder in (self.python_metadata, self.python_targets, self.our_metadata,
                       self.our_targets):
            os.makedirs(folder)
        shutil.copy(root, os.path.join(self.python_metadata, "root.json"))
        subprocess.run([OUR_CLIENT, "--metadata-dir", self.our_metadata, "init", root], check=True)

    def python_target(self, name):
        updater = Updater(metadata_dir=self.python_metadata,
                          metadata_base_url=self.url + "/metadata/",
                          target_base_url=self.url + "/targets/", target_dir=self.python_targets)
        updater.refresh()
        info = updater.get_targetinfo(name)
        if info is None:
            raise AssertionError(f"python-tuf finds no target {name}")
        with open(updater.download_target(info), "rb") as file:
            return file.read()

    def our_target(self, name):
        """The target's bytes, or None when our client refused (its words on stderr)."""
        done = subprocess.run([OUR_CLIENT, "--metadata-dir", self.our_metadata, "--metadata-url",
                               self.url + "/metadata", "--target-name", name, "--target-base-url",
                               self.url + "/targets", "--target-dir", self.our_targets,
                               "download"], capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            return None
        # Kept under its escaped name, as the conformance suite expects.
        with open(os.path.join(self.our_targets, urllib.parse.quote(name, safe="")), "rb") as file:
            return file.read()

    def trusted(self, folder, role):
        with open(os.path.join(folder, role + ".json"), "rb") as file:
            return json.load(file)["signed"]["version"]


class RepositoryTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.repo = os.path.join(self.work, "repo")

    def tearDown(self):
        shutil.rmtree(self.work)

    def serve(self):
        handler = functools.partial(QuietHandler, directory=self.repo)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

    def release(self, body):
        path = os.path.join(self.work, "tool")
        with open(path, "wb") as file:
            file.write(body)
        must("add", self.repo, path, "--name", "bin/tool")
        must("publish", self.repo)

    def version(self, role):
        with open(os.path.join(self.repo, "repository.json")) as file:
            return json.load(file)["versions"][role]

    def expect_both(self, clients, body, root_version):
        self.assertEqual(clients.python_target("bin/tool"), body)
        self.assertEqual(clients.our_target("bin/tool"), body)
        for folder in (clients.python_metadata, clients.our_metadata):
            self.assertEqual(clients.trusted(folder, "root"), root_version)
            self.assertEqual(clients.trusted(folder, "timestamp"), self.version("timestamp"))

    def test_releases_rotations_and_refreshes_reach_both_clients(self):
        must("init", self.repo)
        self.release(b"tool 1.0\n")
        url = self.serve()
        clients = Clients(self.work, url, os.path.join(self.repo, "metadata", "1.root.json"))
        self.expect_both(clients, b"tool 1.0\n", 1)
        self.release(b"tool 1.1\n")
        self.expect_both(clients, b"tool 1.1\n", 1)
        must("rotate", self.repo, "timestamp")
        self.expect_both(clients, b"tool 1.1\n", 2)
        must("rotate", self.repo, "root")
        self.expect_both(clients, b"tool 1.1\n", 3)
        # A daily refresh: the timestamp alone; with a timestamp that outlives the snapshot, the
        # snapshot too; the targets and root stay.
        for days, renewed in (("1", {"timestamp"}), ("30", {"timestamp", "snapshot"})):
            with self.subTest(timestamp_days=days):
                before = {role: self.version(role) for role in
                          ("root", "targets", "snapshot", "timestamp")}
                must("refresh", "--expires", "timestamp=" + days, self.repo)
                for role, version in before.items():
                    self.assertEqual(self.version(role), version + (role in renewed), role)
                self.expect_both(clients, b"tool 1.1\n", 3)
        # The old timestamp served again (genuine, signed by today's key) is a rollback.
        timestamp = os.path.join(self.repo, "metadata", "timestamp.json")
        shutil.copy(timestamp, os.path.join(self.work, "old-timestamp.json"))
        must("refresh", self.repo)
        self.expect_both(clients, b"tool 1.1\n", 3)
        shutil.copy(os.path.join(self.work, "old-timestamp.json"), timestamp)
        with self.assertRaises(RepositoryError):
            clients.python_target("bin/tool")
        self.assertIsNone(clients.our_target("bin/tool"))

    def test_keys_are_private_and_outside_what_is_served(self):
        must("init", self.repo)
        keys = os.path.join(self.repo, "keys")
        self.assertEqual(stat.S_IMODE(os.stat(keys).st_mode), 0o700)
        for role in ("root", "targets", "snapshot", "timestamp"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(keys, role + ".key")).st_mode),
                             0o600, role)
        must("rotate", self.repo, "targets")
        self.assertEqual(sorted(os.listdir(keys)),
                         ["root.key", "snapshot.key", "targets.key", "timestamp.key"])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(keys, "targets.key")).st_mode), 0o600)

    def test_refusals(self):
        must("init", self.repo)
        with open(os.path.join(self.repo, "keys", "root.key"), "rb") as file:
            root_key = file.read()
        missing = os.path.join(self.work, "missing.bin")
        outside = os.path.join(self.work, "elsewhere")
        os.makedirs(outside)
        # arguments | exit status | words on stderr
        cases = [
            (["init", self.repo], 1, os.path.join(self.repo, "keys", "root.key") + " exists"),
            (["add", self.repo, missing], 1, missing),
            (["publish", outside], 1, outside + " is not a repository of zorvan-repo"),
            (["refresh", self.repo], 1, "nothing is published"),
            (["rotate", self.repo, "mirror"], 2, "ROLE is root, targets, snapshot or timestamp"),
            (["--expires", "timestamp=0", "publish", self.repo], 2, "--expires"),
            (["add", self.repo, missing, "--name", "../x"], 2, "--name"),
            (["publish"], 2, "publish needs DIR"),
            (["--bogus", "publish", self.repo], 2, "unrecognized option '--bogus'"),
        ]
        for arguments, status, words in cases:
            with self.subTest(arguments=arguments):
                done = repo_tool(*arguments)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
        with open(os.path.join(self.repo, "keys", "root.key"), "rb") as file:
            self.assertEqual(file.read(), root_key)


if __name__ == "__main__":
    unittest.main()
