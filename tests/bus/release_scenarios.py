"""Releases bound to what they claim, end to end through the real server, zorvan-update and
nginx, every signature made by the minisign program: hostile mirrors of a signed file, signed
manifests, key rotation, phased rollouts and a release that failed its health check. Run through
scenarios.py, which finds these by name."""
import hashlib
import json
import os
import signal
import subprocess
import time

import dbus

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import Nginx, outcome
from scenarios import update

NOW = int(time.time())


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def comment(timestamp, name):
    """minisign's default trusted comment, with a chosen time."""
    return "timestamp:%d\tfile:%s" % (timestamp, name)


def record_file(run):
    return run.path("state", "zorvan", "installed.json")


def with_state(run):
    """The record of installed releases in the scenario's folder, for a server started from here
    and for one the bus starts."""
    run.env["XDG_STATE_HOME"] = str(run.path("state"))
    os.environ.update(run.env)
    bus = dbus.bus.BusConnection(run.env["DBUS_SESSION_BUS_ADDRESS"])
    bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "UpdateActivationEnvironment", "a{ss}",
                      ({"XDG_STATE_HOME": run.env["XDG_STATE_HOME"]},))
    bus.close()


def restart_server(run):
    """Ends the server the bus started; the next client starts it again."""
    bus = dbus.bus.BusConnection(run.env["DBUS_SESSION_BUS_ADDRESS"])
    pid = s.owner_pid(bus)
    os.kill(pid, signal.SIGTERM)
    h.wait_until(lambda: not bus.name_has_owner(h.BUS_NAME), "zorvan leaving")
    bus.close()


def scenario_release_mirror(run, args):
    """A hostile mirror serves genuine signatures for the wrong thing: an older release, another
    program's, and (after a server restart, from the record) the older one again. A comment
    without minisign's fields passes and says that rollback was not checked; a record that does
    not parse fails the check instead of being taken as empty."""
    with_state(run)
    web = Nginx(run, args.address)
    signer = s.Signer(run.path("signer"))
    s.register(run, args)
    target = s.old_target(run, "tool.bin")
    key = ["-P", signer.key_line]
    installed = NOW - 1000
    failed = "Signature check failed: "
    cases = [
        # name, trusted comment, status, what the output holds
        ("first", comment(installed, "tool.bin"), 0,
         "(verified: signed by key %s: signed %s for tool.bin)"
         % (signer.key_id, utc(installed)[:10])),
        ("older", comment(installed - 500, "tool.bin"), 1,
         failed + "an older release (signed %s) than the installed one (signed %s)"
         % (utc(installed - 500), utc(installed))),
        ("other_program", comment(installed + 10, "tool-b"), 1,
         failed + "signed for 'tool-b', not 'tool.bin'"),
        ("custom", "release 3", 0, "release 3%s)" % s.NO_TIMESTAMP),
        ("restart", comment(installed - 1, "tool.bin"), 1,
         failed + "an older release (signed %s)" % utc(installed - 1)),
    ]
    for number, (name, trusted, status, text) in enumerate(cases):
        source = s.served(run, "tool.bin", 32 * 1024 + number, mtime=s.SERVED_TIME + number * 100,
                          seed=number)
        signer.sign(source, trusted)
        before = target.read_bytes()
        if name == "restart":
            restart_server(run)
        asked = len(web.requests())
        done = update(run, args, *key, web.url("tool.bin"), str(target))
        check(done.returncode == status and text in done.stdout + done.stderr,
              "%s: %s" % (name, outcome(done)))
        if status != 0:
            # Refused from its signature alone: after the check's look (a HEAD), the file
            # itself is never fetched.
            check(target.read_bytes() == before, "%s: the target changed" % name)
            later = web.requests()[asked:]
            check(later.count("HEAD /tool.bin 200") == 1 and "GET /tool.bin 200" not in later,
                  "%s: requests %r" % (name, later))
    entry = json.loads(record_file(run).read_text())["targets"][str(target)]
    check(entry["signature-timestamp"] == installed and entry["key-id"] == signer.key_id,
          "the record: %r" % entry)

    # A signed release that fails its health check is marked bad by its signature's time.
    marked = installed + 50
    source = s.served(run, "tool.bin", 36 * 1024, mtime=s.SERVED_TIME + 900, seed=7)
    signer.sign(source, comment(marked, "tool.bin"))
    bad = update(run, args, *key, "--health-check", "sh -c 'exit 3'", web.url("tool.bin"), str(target))
    check(bad.returncode == 1 and "failed its health check (exit 3)" in bad.stderr,
          "health check: " + outcome(bad))
    again = update(run, args, *key, web.url("tool.bin"), str(target))
    check(again.returncode == 0 and "is up to date (release signed %s failed its health check on "
          "this machine)" % utc(marked) in again.stdout, "the bad release again: " + outcome(again))
    signer.sign(source, comment(marked + 1, "tool.bin"))
    newer = update(run, args, *key, web.url("tool.bin"), str(target))
    check(newer.returncode == 0 and h.digest(target) == h.digest(source), "newer: " + outcome(newer))

    record_file(run).write_text("{not json")
    source = s.served(run, "tool.bin", 40 * 1024, mtime=s.SERVED_TIME + 1000, seed=9)
    signer.sign(source, comment(marked + 100, "tool.bin"))
    done = update(run, args, *key, web.url("tool.bin"), str(target))
    check(done.returncode == 1 and "the update check failed: the record of installed releases %s "
          "is unreadable: " % record_file(run) in done.stderr, "garbage record: " + outcome(done))
    check(s.leftovers(run, {"tool.bin"}) == [], "files left: %s" % s.leftovers(run, {"tool.bin"}))


def scenario_release_keys(run, args):
    """Key rotation: a release by the old key, then by the new one while both are trusted, then
    by the new one alone; a key nobody trusts is refused."""
    with_state(run)
    web = Nginx(run, args.address)
    old, new, stranger = (s.Signer(run.path(n)) for n in ("old", "new", "stranger"))
    run.zorvan()
    target = s.old_target(run, "tool.bin")
    cases = [
        # name, who signs, the keys trusted, status
        ("old_key", old, [old], 0),
        ("both_trusted", new, [old, new], 0),
        ("new_key", new, [new], 0),
        ("untrusted", stranger, [old, new], 1),
    ]
    for number, (name, signer, trusted, status) in enumerate(cases):
        source = s.served(run, "tool.bin", 20 * 1024 + number, mtime=s.SERVED_TIME + number * 100,
                          seed=number)
        signer.sign(source, comment(NOW - 100 + number, "tool.bin"))
        keys = [word for k in trusted for word in ("-P", k.key_line)]
        done = update(run, args, *keys, web.url("tool.bin"), str(target))
        if status == 0:
            check(done.returncode == 0 and "signed by key %s:" % signer.key_id in done.stdout and
                  h.digest(target) == h.digest(source), "%s: %s" % (name, outcome(done)))
        else:
            check(done.returncode == 1 and "Signature check failed: signed by another key (key id %s"
                  % stranger.key_id in done.stderr, "%s: %s" % (name, outcome(done)))


class Publisher:
    """A release folder on the web server: files and manifests signed by the minisign program."""

    def __init__(self, run, web, signer):
        self.run, self.web, self.signer = run, web, signer

    def file(self, name, size, seed):
        return s.served(self.run, name, size, seed=seed)

    def manifest(self, serial, source, name="tool", url=None, size=None, sha=None, expires=None,
                 rollout=None, signer=None, manifest="tool.json", tamper=False):
        body = {"format": 1, "name": name, "version": "2.0.%d" % serial, "serial": serial,
                "expires": utc(expires or NOW + 86400),
                "file": {"url": url or source.name,
                         "size": size or source.stat().st_size,
                         "sha256": sha or h.digest(source)}}
        if rollout is not None:
            body["rollout"] = {"percent": rollout}
        path = self.run.path("www", manifest)
        path.write_text(json.dumps(body))
        subprocess.run(["minisign", "-S", "-s", str((signer or self.signer).secret), "-m", str(path)],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        if tamper:
            path.write_text(json.dumps(dict(body, version="9.9.9")))
        # Each version its own Last-Modified and ETag, as a publisher's writes seconds apart
        # would have: a conditional check must not take a rewrite within one second for the same.
        self.writes = getattr(self, "writes", 0) + 1
        written = int(time.time()) + self.writes
        for each in (path, path.with_name(path.name + ".minisig")):
            os.utime(each, (written, written))
        return self.web.url(manifest)


def scenario_release_manifest(run, args):
    """A table of manifests through zorvan-update --manifest: the good one, the same again
    (current: the file is not asked for), a lower serial, an expired one, another name, a
    tampered one, another key, a wrong sha256, a file longer than its size, and file URLs
    relative, absolute on the host and plain http."""
    with_state(run)
    web = Nginx(run, args.address)
    signer, stranger = s.Signer(run.path("signer")), s.Signer(run.path("stranger"))
    s.register(run, args)
    publisher = Publisher(run, web, signer)
    target = s.old_target(run, "tool.bin")
    bin1 = publisher.file("tool-1.bin", 30 * 1024, 1)
    os.makedirs(run.path("www", "rel"), exist_ok=True)
    bin2 = s.served(run, "rel/tool-2.bin", 31 * 1024, seed=2)
    bin3 = publisher.file("tool-3.bin", 32 * 1024, 3)
    bin4 = publisher.file("tool-4.bin", 33 * 1024, 4)
    key = ["-P", signer.key_line]
    refused = "the update check failed: "
    cases = [
        # name, the manifest's settings, status, what the output holds, the file installed
        ("good", dict(serial=10, source=bin1), 0,
         "(verified: manifest tool 2.0.10 (serial 10) signed by key %s)" % signer.key_id, bin1),
        ("current", dict(serial=10, source=bin1), 0, "is up to date", bin1),
        ("lower_serial", dict(serial=9, source=bin1), 1,
         refused + "rollback refused: serial 9 is lower than the installed 10", bin1),
        ("expired", dict(serial=11, source=bin1, expires=NOW - 3600), 1,
         refused + "the manifest expired on %s; the publisher has not re-signed it (freeze "
         "protection)" % utc(NOW - 3600), bin1),
        ("other_name", dict(serial=11, source=bin1, name="other"), 1,
         refused + "the manifest is for 'other', not 'tool'", bin1),
        ("tampered", dict(serial=11, source=bin1, tamper=True), 1,
         refused + "Signature check failed: the file does not match its signature", bin1),
        ("other_key", dict(serial=11, source=bin1, signer=stranger), 1,
         refused + "Signature check failed: signed by another key", bin1),
        ("wrong_sha256", dict(serial=11, source=bin3, sha="0" * 64), 1,
         "Checksum mismatch: expected %s" % ("0" * 64), bin1),
        ("longer_than_size", dict(serial=11, source=bin3, size=1000), 1,
         "the file passed the checked size of 1000 bytes", bin1),
        ("relative", dict(serial=12, source=bin2, url="rel/tool-2.bin"), 0, "(serial 12)", bin2),
        ("absolute", dict(serial=13, source=bin3, url="/tool-3.bin"), 0, "(serial 13)", bin3),
        ("plain_http", dict(serial=14, source=bin4, url=web.url("tool-4.bin")), 0, "(serial 14)",
         bin4),
    ]
    for name, settings, status, text, installed in cases:
        url = publisher.manifest(**settings)
        asked = len(web.requests())
        done = update(run, args, *key, "--manifest", url, str(target))
        check(done.returncode == status and text in done.stdout + done.stderr,
              "%s: %s" % (name, outcome(done)))
        check(h.digest(target) == h.digest(installed), "%s: not the expected file" % name)
        if name == "current":
            later = web.requests()[asked:]
            check(not any(".bin" in line for line in later), "current asked for the file: %r" % later)
    line = update(run, args, *key, "--json", "--manifest", url, str(target))
    told = json.loads(line.stdout)
    check(line.returncode == 0 and told["url"] == url and told["result"] == "current"
          and (told["version"], told["serial"], told["sha256"]) == ("2.0.14", 14, h.digest(bin4)),
          "--json: " + outcome(line))
    # The versions a check found, in words; the release's own fields and its date in JSON.
    url = publisher.manifest(serial=15, source=bin1)
    done = update(run, args, *key, "--check", "--manifest", url, str(target))
    check("%s: version 2.0.15 is available (installed: 2.0.14)" % target in done.stdout,
          "--check: " + outcome(done))
    line = update(run, args, *key, "--json", "--manifest", url, str(target))
    told = json.loads(line.stdout)
    check(line.returncode == 0 and told["result"] == "updated" and told["version"] == "2.0.15"
          and told["serial"] == 15 and told["sha256"] == h.digest(bin1)
          and told["remote_date"] is not None, "--json of an update: " + outcome(line))
    entry = json.loads(record_file(run).read_text())["targets"][str(target)]
    check(entry["manifest-serial"] == 15 and entry["manifest-signature"].startswith("untrusted comment:"),
          "the record: %r" % entry)
    check(s.leftovers(run, {"tool.bin"}) == [], "files left: %s" % s.leftovers(run, {"tool.bin"}))


def bucket(machine, name, serial):
    seed = ("%s\n%s\n%d" % (machine, name, serial)).encode()
    return int.from_bytes(hashlib.sha256(seed).digest()[:4], "big") % 100


def machine_with(test):
    return next("machine-%d" % n for n in range(100000) if test(bucket("machine-%d" % n, "tool", 20)))


def scenario_release_rollout(run, args):
    """A phased rollout with fixed machine ids whose buckets the test computes: below, at and
    above the percentage, 0 and 100, --now. Then a release that fails its health check is rolled
    back, marked bad and not installed again on the next run; a newer one is."""
    with_state(run)
    web = Nginx(run, args.address)
    signer = s.Signer(run.path("signer"))
    s.register(run, args)
    publisher = Publisher(run, web, signer)
    release = publisher.file("tool-20.bin", 24 * 1024, 20)
    key = ["-P", signer.key_line]
    held = "release 2.0.20 is rolling out to %d%% of machines; not yet this one"
    percent = 50
    below = machine_with(lambda b: b < percent)
    at = machine_with(lambda b: b == percent)
    above = machine_with(lambda b: b > percent)
    cases = [
        # name, percent, machine id, more options, taken
        ("below", percent, below, [], True),
        ("at", percent, at, [], False),
        ("above", percent, above, [], False),
        ("none", 0, below, [], False),
        ("all", 100, above, [], True),
        ("now", percent, above, ["--now"], True),
    ]
    for name, share, machine, more, taken in cases:
        url = publisher.manifest(20, release, rollout=share)
        target = s.old_target(run, "%s.bin" % name)
        done = update(run, args, *key, "--machine-id", machine, *more, "--manifest", url, str(target))
        if taken:
            check(done.returncode == 0 and "Updated %s" % target in done.stdout,
                  "%s: %s" % (name, outcome(done)))
        else:
            check(done.returncode == 0 and "%s is up to date (%s)" % (target, held % share)
                  in done.stdout and target.read_bytes() == b"old version",
                  "%s: %s" % (name, outcome(done)))
            told = update(run, args, *key, "--machine-id", machine, *more, "--json",
                          "--manifest", url, str(target))
            check(json.loads(told.stdout)["result"] == "deferred", "%s: %s" % (name, told.stdout))

    target = s.old_target(run, "app.bin")
    url = publisher.manifest(20, release)
    bad = update(run, args, *key, "--health-check", "sh -c 'exit 3'", "--manifest", url, str(target))
    check(bad.returncode == 1 and "%s failed its health check (exit 3); rolled back to the "
          "previous version" % target in bad.stderr, "health check: " + outcome(bad))
    again = update(run, args, *key, "--manifest", url, str(target))
    check(again.returncode == 0 and target.read_bytes() == b"old version" and
          "release 2.0.20 failed its health check on this machine" in again.stdout,
          "the bad release again: " + outcome(again))
    newer = publisher.file("tool-21.bin", 25 * 1024, 21)
    url = publisher.manifest(21, newer)
    done = update(run, args, *key, "--manifest", url, str(target))
    check(done.returncode == 0 and h.digest(target) == h.digest(newer), "newer: " + outcome(done))


def scenario_release_properties(run, args):
    """The release settings on the bus: kept as given; several keys taken and a malformed second
    one refused; a manifest without a key refused when the check starts; MarkBad on an item that
    installed no signed release refused."""
    with_state(run)
    old, new = s.Signer(run.path("old")), s.Signer(run.path("new"))
    run.zorvan()
    bus = s.connect(run)
    item = s.server_of(bus).CreateObject(s.ITEM)
    props = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.PROPS)
    update1 = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.UPDATE1)
    for name, value in (("ReleaseName", "tool"), ("ManifestUrl", "http://h/tool.json"),
                        ("MachineId", "m-1"), ("IgnoreRollout", True),
                        ("PublicKey", old.key_line + "\n" + new.public.read_text())):
        props.Set(s.UPDATE1, name, value)
        check(props.Get(s.UPDATE1, name) == value, "%s does not keep %r" % (name, value))
    try:
        props.Set(s.UPDATE1, "PublicKey", old.key_line + "\nRWnotakey")
        raise h.Failure("a malformed second key was taken")
    except dbus.DBusException as error:
        check(error.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs" and
              "key 2: " in error.get_dbus_message(), "second key: %s" % error)
    props.Set(s.UPDATE1, "PublicKey", "")
    target = str(run.path("app", "tool.bin"))
    start = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.ITEM)
    check(s.error_name(lambda: start.UpdateExecutable("", target, "", "", timeout=60))
          == "org.freedesktop.DBus.Error.InvalidArgs", "a manifest without a key was checked")
    check(props.Get(s.UPDATE1, "CheckResult") == "failed", "CheckResult after the refusal")
    check(s.error_name(update1.MarkBad) == "Zorvan.Error.E5", "MarkBad with nothing installed")
    check(not record_file(run).exists(), "a refused check wrote the record")
