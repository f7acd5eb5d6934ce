#!/usr/bin/python3
"""Where the zorvan server's resident memory goes once it is idle: /proc/PID/smaps of the server
at start, 2 s after one https update, and 2 s after 256 https updates at once, split into the
heap, anonymous mappings (malloc's arenas, thread stacks), the libraries' private data and their
file-backed pages, and its peak during the 256. With --system-bundle the run's trust store also
holds the system's CA bundle (about 140 certificates, as a real machine has) in place of the
run's one certificate. With --heaptrack the server runs under heaptrack and what it still holds
after one https update is printed by allocation site. Run by `bench/run --idle-memory` inside
its namespaces."""
import collections
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402  (the run's CA, nginx, the server)

TRIM_WAIT = 2.0  # s: the server trims 1 s after its last job
MANY = 256


def smaps_split(pid):
    """KiB by kind of mapping: heap, anonymous mappings by size, each library's private data and
    its file-backed pages."""
    kinds = collections.Counter()
    name, size = "", 0
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else ""
                start, end = (int(part, 16) for part in fields[0].split("-"))
                size = (end - start) // 1024
            elif fields[0] == "Rss:":
                rss = int(fields[1])
            elif fields[0] == "Anonymous:":
                anonymous = int(fields[1])
                if name == "[heap]":
                    kinds["heap (main arena)"] += rss
                elif name.startswith("["):
                    kinds[name] += rss
                elif not name:
                    # glibc's thread arenas reserve 64 MiB each; a thread stack is 8 MiB.
                    what = ("8 MiB regions (thread stacks)" if size in (8192, 8196) else
                            "arena regions" if size >= 1024 else "small anonymous mappings")
                    kinds[what] += rss
                else:
                    library = Path(name).name
                    kinds[f"private data of {library}"] += anonymous
                    kinds[f"file pages of {library}"] += rss - anonymous
    return kinds


def rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as smaps:
        for line in smaps:
            parts = line.split()
            if parts[0].endswith(":") and len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return fields


def report(pid, when):
    fields = rollup(pid)
    threads = measure.proc_status(pid, "Threads")
    lines = [f"{when}: Rss {fields['Rss']} KiB = anonymous {fields['Anonymous']} KiB + file-backed "
             f"{fields['Rss'] - fields['Anonymous']} KiB (Pss {fields['Pss']} KiB: the libraries' pages "
             f"shared with other processes counted in part); {threads} threads"]
    kinds = smaps_split(pid)
    for prefix in ("file pages of", "private data of"):
        libraries = [kind for kind in kinds if kind.startswith(prefix)]
        lines.append(f"    {sum(kinds[kind] for kind in libraries):6d} KiB  {prefix} "
                     f"{len(libraries)} mapped files, of which:")
        for kind in sorted(libraries, key=kinds.get, reverse=True)[:6]:
            lines.append(f"        {kinds[kind]:6d} KiB  {kind[len(prefix) + 1:]}")
    for kind, kib in kinds.most_common():
        if not kind.startswith(("file pages of", "private data of")):
            lines.append(f"    {kib:6d} KiB  {kind}")
    return "\n".join(lines)


def main():
    with open("/etc/ssl/certs/ca-certificates.crt") as bundle:
        system_bundle = bundle.read()  # before the run's store is mounted over it
    args, work, build = measure.tls_bench_start(__doc__)
    heaptrack = "--heaptrack" in sys.argv
    if "--system-bundle" in sys.argv:
        with open(work / "certs" / "ca-certificates.crt", "a") as bundle:
            bundle.write(system_bundle)
    with open(work / "certs" / "ca-certificates.crt") as bundle:
        print(f"trust store: {bundle.read().count('BEGIN CERTIFICATE')} certificates")
    bench = measure.Bench(args)
    www = work / "www"
    www.mkdir()
    (www / "small.bin").write_bytes(b"x" * 4096)
    nginx = measure.Nginx(work, tls=True)
    program = bench.programs.zorvan
    profile = work / "zorvan.heaptrack"
    if heaptrack:
        # heaptrack -o FILE PROGRAM: the server under heaptrack, its data to FILE.zst
        wrapper = work / "zorvan-heaptrack"
        wrapper.write_text(f"#!/bin/sh\nexec heaptrack -o {profile} {program}\n")
        wrapper.chmod(0o755)
        program = str(wrapper)
    zorvan = measure.Zorvan(program, bench.env, work / "zorvan.log")
    pid = zorvan.pid
    if heaptrack:  # the server is a child of heaptrack's script
        children = subprocess.run(["pgrep", "-P", str(zorvan.pid), "-x", "zorvan"],
                                  capture_output=True, text=True).stdout.split()
        pid = int(children[0])
    url = f"https://{measure.ADDRESS}/small.bin"
    update = bench.programs.update
    try:
        time.sleep(0.5)
        print(report(pid, "idle at start"))
        bench.measure([[update, "--quiet", url, str(bench.out / "one")]])
        time.sleep(TRIM_WAIT)
        print(report(pid, "2 s after one https update"))
        if not heaptrack:
            peak = measure.ResidentPeak(pid)
            bench.measure([[update, "--quiet", url, str(bench.out / f"t{i}")]
                           for i in range(MANY)])
            print(f"peak during {MANY} https updates at once: VmRSS {peak.close()} KiB")
            time.sleep(TRIM_WAIT)
            print(report(pid, f"2 s after {MANY} https updates at once"))
    finally:
        if heaptrack:  # the server itself stops, so that heaptrack writes its data
            os.kill(pid, signal.SIGTERM)
            zorvan.process.wait(timeout=60)
        zorvan.close()
        nginx.close()
    if heaptrack:
        data = next(work.glob("zorvan.heaptrack*"))
        printed = subprocess.run(["heaptrack_print", "--print-leaks", "1", "--print-peaks", "0",
                                  "--print-allocators", "0", "--print-temporary", "0",
                                  "--peak-limit", "12", str(data)],
                                 capture_output=True, text=True)
        # What the server still held when it stopped, which an idle server holds too: the
        # total, then each site with its first frame and the first frame of our own code.
        text = printed.stdout or printed.stderr
        print("\n".join(line for line in text.splitlines() if line.startswith("total memory")))
        for block in text.split("\n\n")[:40]:
            lines = [line.strip() for line in block.splitlines()]
            if not lines or "leaked over" not in lines[0]:
                continue
            frames = [line for line in lines[1:] if not line.startswith(("in ", "at "))]
            ours = next((frame for frame in frames if "quenlo::" in frame or "zorvan::" in frame),
                        "")
            print(f"  {lines[0]} {frames[0] if frames else ''} ... {ours[:110]}")

if __name__ == "__main__":
    main()
