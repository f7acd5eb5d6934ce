#!/usr/bin/python3
"""Delta updates against a full download: a 128 MiB file with 1% changed in 20 places and with
1 KiB inserted near the start, fetched by quenlo-bench-delta (the ranged fetch over the library)
and by curl from nginx over https on loopback, in interleaved pairs; bytes from nginx's access log
(bytes_sent). zsync (zsyncmake, then zsync over http) is a comparable row when it is installed.
Run by `bench/run --delta` inside its namespaces. `--before PROGRAM` also times another build's
quenlo-bench-delta (an earlier revision's, say) in the same interleaved rounds. Then the same cases
as a user meets them, zorvan-update --manifest through the server (bench/delta_update.py), with
the targets on the tmpfs and, given --disk, in that folder."""
import argparse
import hashlib
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402  (the run's CA and nginx)
from delta_update import DeltaUpdates, log_lines  # noqa: E402

MiB = 1 << 20
SIZE = 128 * MiB


def cases(base):
    changed = bytearray(base)
    rng = random.Random(20)
    span = SIZE // 100 // 20  # 1% of the file in 20 places
    for place in range(20):
        at = place * (SIZE // 20) + rng.randrange(SIZE // 20 - span)
        changed[at:at + span] = rng.randbytes(span)
    inserted = base[:4096] + rng.randbytes(1024) + base[4096:]
    return {"1% changed in 20 places": bytes(changed), "1 KiB inserted near the start": inserted}


def sent_since(log, lines_before):
    lines = log.read_text().splitlines() if log.exists() else []
    return sum(int(line.split()[2]) for line in lines[lines_before:]), len(lines)


def timed(command, log, cwd=None):
    before = log_lines(log)
    start = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    wall = time.monotonic() - start
    if run.returncode != 0:
        raise SystemExit(f"{command[0]} failed: {run.stderr.strip()}")
    time.sleep(0.05)  # nginx logs a request once it has ended on its side
    sent, _ = sent_since(log, before)
    return wall, sent


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    args, work, build = measure.tls_bench_start(__doc__)
    before_parser = argparse.ArgumentParser()
    before_parser.add_argument("--before")
    before_parser.add_argument("--disk", help="a disk-backed folder for the update targets as well")
    extra = before_parser.parse_known_args()[0]
    before_program = extra.before
    www = work / "www"
    www.mkdir()
    nginx = measure.Nginx(work, tls=True)
    log = work / "nginx" / "check.log"
    delta_program = build / "bench" / "quenlo-bench-delta"
    manifest_program = build / "tools" / "zorvan-manifest"
    zsync = shutil.which("zsync") and shutil.which("zsyncmake")
    base = random.Random(1).randbytes(SIZE)
    installed = work / "installed.bin"
    installed.write_bytes(base)
    rows = []
    folders = [(work / "updates", "tmpfs")]
    if extra.disk:
        folders.append((Path(extra.disk) / "updates", measure.scale_rows.fs_type(extra.disk) + " disk"))
    updates = None
    try:
        updates = DeltaUpdates(work, build, log, args.repeat, folders)
        for name, new in cases(base).items():
            (www / "new.bin").write_bytes(new)
            subprocess.run([manifest_program, "--name", "b", "--release", "1", "--chunks", www / "new.bin"],
                           check=True, capture_output=True)
            index_sha = hashlib.sha256((www / "new.bin.chunks").read_bytes()).hexdigest()
            url = f"https://{measure.ADDRESS}/check/new.bin"
            delta = [str(delta_program), str(installed), url + ".chunks", index_sha, url, str(len(new)),
                     hashlib.sha256(new).hexdigest(), str(work / "out.bin")]
            full = ["curl", "-sS", "-o", str(work / "out.bin"), url]
            order = [("delta", delta), ("full", full)]
            if before_program:
                order.append(("before", [before_program] + delta[1:]))
            walls = {kind: [] for kind, _ in order}
            sent = {}
            for i in range(args.repeat):
                # Each round starts with another program, so that none always runs first.
                for kind, command in order[i % len(order):] + order[:i % len(order)]:
                    wall, bytes_sent = timed(command, log)
                    walls[kind].append(wall)
                    sent[kind] = bytes_sent
                    if kind != "full" and (work / "out.bin").read_bytes() != new:
                        raise SystemExit(f"the {kind} delta's file differs")
            row = {"case": name, **{kind: summary(walls[kind]) for kind in walls},
                   **{kind + "_bytes": sent[kind] for kind in sent}}
            if zsync:
                subprocess.run(["zsyncmake", "-u", f"http://{measure.ADDRESS}/check/new.bin", "-o",
                                str(www / "new.zsync"), str(www / "new.bin")], check=True, capture_output=True)
                seed = work / "seed.bin"
                zwalls = []
                for _ in range(args.repeat):
                    shutil.copy(installed, seed)
                    wall, zbytes = timed(["zsync", "-q", "-i", str(seed), "-o", str(work / "z.bin"),
                                          f"http://{measure.ADDRESS}/check/new.zsync"], log, cwd=work)
                    zwalls.append(wall)
                    (work / "z.bin").unlink(missing_ok=True)
                row["zsync"] = summary(zwalls)
                row["zsync_bytes"] = zbytes
            rows.append(row)
            updates.rows_for(name, installed, www, "new.bin")
    finally:
        if updates:
            updates.close()
        nginx.close()

    lines = ["## Delta updates (128 MiB file, nginx over https on loopback)", "",
             f"Median of {args.repeat} interleaved pairs (min-max); bytes are nginx's bytes_sent for the "
             "run, the index included. zsync runs over http (it has no https).", "",
             "| case | program | fetched | share | wall s |", "|---|---|---:|---:|---:|"]
    for row in rows:
        for program, wall, sent in (("delta (quenlo-bench-delta)", row["delta"], row["delta_bytes"]),
                                    ("delta, --before build", row.get("before"), row.get("before_bytes")),
                                    ("full (curl)", row["full"], row["full_bytes"]),
                                    ("zsync", row.get("zsync"), row.get("zsync_bytes"))):
            if wall is None:
                continue
            lines.append(f"| {row['case']} | {program} | {sent:,} | {100 * sent / SIZE:.2f}% | "
                         f"{wall[0]:.3f} ({wall[1]:.3f}-{wall[2]:.3f}) |")
    text = "\n".join(lines) + "\n\n" + updates.section()
    measure.publish(text, args.results)


if __name__ == "__main__":
    main()
