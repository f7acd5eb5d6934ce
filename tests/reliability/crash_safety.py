#!/usr/bin/python3
"""Crash safety of an update: zorvan is killed with SIGKILL at a random moment of a download or
of its commit, round after round. After each kill the target must be the old file or the new
complete file (never missing, empty or partial), and a restarted server must bring the target up
to date. Half the rounds kill at a uniformly random moment of the whole update; the other half
wait until the temporary file is complete, that is right at the commit, and kill within the next
50 milliseconds (the last reports, the flush and the rename)."""
import glob
import hashlib
import os
import random
import subprocess
import time

import zorvan_harness as h

SIZE = 2 * 1024 * 1024
BASE_TIME = 1_600_000_000


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def size_of(path):
    """The size of a file that may go at any moment (the download makes its file anew)."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return -1


def main():
    args = h.arguments(__doc__, rounds=100, seed=0)
    seed = args.seed or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    folder = h.Folder("crash-safety")
    web = h.WebServer(args.address, folder.www)
    bus = h.PrivateBus()
    env = h.environment(folder, args.library, bus)
    remote = folder.www / "tool.exe"
    target = folder.app / "tool.exe"
    url = "http://%s/tool.exe" % args.address
    log = folder.root / "zorvan.log"
    failures = []

    def update(wait=True):
        command = [args.update, "--quiet", url, str(target)]
        client = subprocess.Popen(command, env=env, cwd=folder.app, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not wait:
            return client
        out, _ = client.communicate(timeout=120)
        return client.returncode, out.decode(errors="replace")

    def publish_round(number):
        data = rng.randbytes(SIZE)
        h.publish(remote, data, BASE_TIME + number * 3600)
        return hashlib.sha256(data).hexdigest()

    def complete_update(expected, why):
        server = h.Zorvan(args.zorvan, env, folder.app, log)
        try:
            status, out = update()
        finally:
            server.stop()
        if status != 0 or not target.is_file() or digest(target) != expected:
            failures.append("%s: zorvan-update status %d, target %s; output: %s"
                            % (why, status, "ok" if target.is_file() and digest(target) == expected
                               else "wrong", out.strip()))
            return False
        return True

    try:
        new = publish_round(0)
        started = time.monotonic()
        if not complete_update(new, "first update"):
            return
        full = time.monotonic() - started
        outcomes = {"old": 0, "new": 0, "lost": 0}
        for number in range(1, args.rounds + 1):
            old, new = new, publish_round(number)
            server = h.Zorvan(args.zorvan, env, folder.app, log)
            client = update(wait=False)
            if number % 2:
                time.sleep(rng.uniform(0, 1.2 * full))
            else:
                deadline = time.monotonic() + 60
                while client.poll() is None and time.monotonic() < deadline:
                    temps = [p for p in glob.glob(str(folder.app / "tool[0-9]*.exe"))
                             if size_of(p) >= SIZE]
                    if temps:
                        break
                    time.sleep(0.0005)
                time.sleep(rng.uniform(0, 0.05))  # the last reports, the flush and the rename
            server.kill()
            try:
                client.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                client.kill()
                client.communicate()
                failures.append("round %d: zorvan-update did not notice that the server was gone"
                                % number)
            if not target.is_file() or target.stat().st_size == 0:
                failures.append("round %d: the target is missing or empty" % number)
                outcomes["lost"] += 1
                break
            now = digest(target)
            if now not in (old, new):
                failures.append("round %d: the target is neither the old nor the new file (%d bytes)"
                                % (number, target.stat().st_size))
                outcomes["lost"] += 1
                break
            outcomes["old" if now == old else "new"] += 1
            for leftover in glob.glob(str(folder.app / "tool[0-9]*.exe")):
                os.remove(leftover)
            if not complete_update(new, "round %d, restarted server" % number):
                break
        print("crash safety: seed %d, %d SIGKILL rounds: target old %d, new %d, lost %d; "
              "%d failures" % (seed, sum(outcomes.values()), outcomes["old"], outcomes["new"],
                               outcomes["lost"], len(failures)))
    finally:
        web.close()
        bus.close()
        h.finish(folder, failures)


if __name__ == "__main__":
    main()
