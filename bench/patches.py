#!/usr/bin/python3
"""Patches between real consecutive releases of compiled programs: the bytes a client fetches for
each pair by our patch (zorvan-manifest --patch-from), by bsdiff (Debian's bsdiff package), by
`zstd --patch-from -19 --long=27`, by the chunk delta, and for a fresh install by our compressed
file (--compress) beside a plain `zstd -19`; and the time and memory to make and to apply a
patch, ours beside bsdiff's and zstd's. The releases are prebuilt native binaries published to
the npm registry and files of Debian 12's security updates, fetched once into --data with
`npm pack` and `apt-get download` (--fetch). Every figure is a percentage of the new file; the
last rows are the medians.

    bench/patches.py --fetch --data /tmp/patch-data --build build-r
"""
import argparse
import concurrent.futures
import json
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# (label, fetch specs of the old and the new release, path of the program inside each)
NPM = [
    ("esbuild", "@esbuild/linux-x64", ["0.25.9", "0.25.10", "0.25.11"], "package/bin/esbuild"),
    ("biome", "@biomejs/cli-linux-x64", ["2.6.10", "2.6.11", "2.6.12"], "package/biome"),
    ("oxlint", "@oxlint/linux-x64-gnu", ["1.41.0", "1.42.0", "1.43.0"],
     "package/oxlint.linux-x64-gnu.node"),
    ("turbo", "turbo-linux-64", ["2.8.15", "2.8.16", "2.8.17"], "turbo-linux-x64/bin/turbo"),
    ("rollup", "@rollup/rollup-linux-x64-gnu", ["5.0.4", "5.1.0", "5.2.1"],
     "package/rollup.linux-x64-gnu.node"),
    ("lightningcss", "lightningcss-linux-x64-gnu", ["1.31.1", "1.32.0", "1.33.0"],
     "package/lightningcss.linux-x64-gnu.node"),
    ("swc", "@swc/core-linux-x64-gnu", ["1.16.30", "1.16.31", "1.16.32"],
     "package/swc.linux-x64-gnu.node"),
    ("oxide", "@tailwindcss/oxide-linux-x64-gnu", ["4.3.3", "4.3.4", "4.3.5"],
     "package/tailwindcss-oxide.linux-x64-gnu.node"),
]
DEBIAN = [
    ("libexpat", "libexpat1", ["2.5.0-1+deb12u2", "2.5.0-1+deb12u6"],
     "lib/x86_64-linux-gnu/libexpat.so.1.8.10"),
    ("zlib", "zlib1g", ["1:1.2.13.dfsg-1", "1:1.2.13.dfsg-1+deb12u1"],
     "lib/x86_64-linux-gnu/libz.so.1.2.13"),
    ("libxml2", "libxml2", ["2.9.14+dfsg-1.3~deb12u4", "2.9.14+dfsg-1.3~deb12u6"],
     "usr/lib/x86_64-linux-gnu/libxml2.so.2.9.14"),
    ("libtiff", "libtiff6", ["4.5.0-6+deb12u4", "4.5.0-6+deb12u5"],
     "usr/lib/x86_64-linux-gnu/libtiff.so.6.0.0"),
    ("libcrypto", "libssl3", ["3.0.17-1~deb12u2", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2"],
     "usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
    ("libssl", "libssl3", ["3.0.17-1~deb12u2", "3.0.20-1~deb12u2"],
     "usr/lib/x86_64-linux-gnu/libssl.so.3"),
    ("sudoers", "sudo", ["1.9.13p3-1+deb12u2", "1.9.13p3-1+deb12u4"],
     "usr/libexec/sudo/sudoers.so"),
    ("libcurl", "libcurl4", ["7.88.1-10+deb12u5", "7.88.1-10+deb12u15"],
     "usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"),
]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def folder_name(package, version):
    return (package.lstrip("@").replace("/", "-") + "-" + version).replace(":", "%3a")


def fetch(data):
    """The releases into data/npm/x/NAME-VERSION and data/deb/x/NAME-VERSION, once."""
    for _, package, versions, _ in NPM:
        for version in versions:
            target = data / "npm" / "x" / folder_name(package, version)
            if target.exists():
                continue
            (data / "npm").mkdir(parents=True, exist_ok=True)
            tarball = run(["npm", "pack", "--silent", f"{package}@{version}"],
                          cwd=data / "npm").stdout.split()[-1]
            target.mkdir(parents=True)
            run(["tar", "-xzf", str(data / "npm" / tarball), "-C", str(target)])
    for _, package, versions, _ in DEBIAN:
        for version in versions:
            target = data / "deb" / "x" / folder_name(package, version)
            if target.exists():
                continue
            folder = data / "deb" / folder_name(package, version)
            folder.mkdir(parents=True, exist_ok=True)
            run(["apt-get", "download", f"{package}={version}"], cwd=folder)
            target.mkdir(parents=True)
            run(["dpkg-deb", "-x", str(next(folder.glob("*.deb"))), str(target)])


def pairs(data):
    for source, table in (("npm", NPM), ("deb", DEBIAN)):
        for label, package, versions, inside in table:
            for old, new in zip(versions, versions[1:]):
                yield (source, f"{label} {old} -> {new}",
                       data / source / "x" / folder_name(package, old) / inside,
                       data / source / "x" / folder_name(package, new) / inside)


def timed(command, cwd):
    """(seconds, MiB) of a command by /usr/bin/time, and its output."""
    result = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M"] + command, cwd=cwd,
                            capture_output=True, text=True, check=True)
    seconds, kib = re.search(r"TIME ([\d.]+) (\d+)", result.stderr).groups()
    return float(seconds), int(kib) / 1024, result


def measure(build, name, old, new):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        shutil.copy(old, work / "old")
        shutil.copy(new, work / "new")
        size = (work / "new").stat().st_size
        tool = str(build / "tools" / "zorvan-manifest")
        bench = str(build / "bench" / "quenlo-bench-patch")
        row = {"pair": name, "size": size}
        seconds, mib, made = timed([tool, "--name", "x", "--release", "1", "--patch-from", "old",
                                    "new"], work)
        patch = json.loads(made.stdout)["file"]["patches"][0]
        row.update(ours=patch["size"], method=patch["method"], make_s=seconds, make_mib=mib)
        seconds, mib, applied = timed([bench, "apply", "old", patch["url"], "out"], work)
        row.update(apply_s=float(applied.stdout), apply_mib=mib)
        seconds, mib, _ = timed(["bsdiff", "old", "new", "b.patch"], work)
        row.update(bsdiff=(work / "b.patch").stat().st_size, bsdiff_make_s=seconds,
                   bsdiff_make_mib=mib)
        seconds, mib, _ = timed(["bspatch", "old", "b.out", "b.patch"], work)
        row.update(bsdiff_apply_s=seconds, bsdiff_apply_mib=mib)
        seconds, mib, _ = timed(["zstd", "-q", "-f", "-19", "--long=27", "--patch-from=old", "new",
                                 "-o", "z.patch"], work)
        row.update(zstd=(work / "z.patch").stat().st_size, zstd_make_s=seconds, zstd_make_mib=mib)
        seconds, mib, _ = timed(["zstd", "-q", "-f", "-d", "--long=27", "--patch-from=old",
                                 "z.patch", "-o", "z.out"], work)
        row.update(zstd_apply_s=seconds, zstd_apply_mib=mib)
        row["chunks"] = int(run([bench, "chunks", "old", "new"], cwd=work).stdout)
        compressed = json.loads(run([tool, "--name", "x", "--release", "1", "--compress", "new"],
                                    cwd=work).stdout)["file"].get("compressed")
        row["compressed"] = compressed["size"] if compressed else size
        row["zstd19"] = len(subprocess.run(["zstd", "-q", "-19", "-c", "new"], check=True, cwd=work,
                                           capture_output=True).stdout)
        return row


FIELDS = ["ours", "bsdiff", "zstd", "chunks", "compressed", "zstd19"]


def table(rows):
    lines = ["| pair | size | ours | bsdiff | zstd --patch-from | chunk delta | compressed | "
             "zstd -19 | method |", "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        cells = [f"{100 * row[field] / row['size']:.2f}%" for field in FIELDS]
        lines.append(f"| {row['pair']} | {row['size']} | " + " | ".join(cells) +
                     f" | {row['method']} |")
    for source in ("npm", "deb"):
        chosen = [row for row in rows if row["source"] == source]
        if chosen:
            medians = [f"{statistics.median(100 * r[f] / r['size'] for r in chosen):.2f}%"
                       for f in FIELDS]
            lines.append(f"| median, {source} ({len(chosen)} pairs) | | " + " | ".join(medians) +
                         " | |")
    lines += ["", "| pair | ours make s / MiB | bsdiff make | zstd make | ours apply s / MiB | "
              "bspatch | zstd apply |", "|---|---:|---:|---:|---:|---:|---:|"]
    for row in rows:
        lines.append(
            f"| {row['pair']} | {row['make_s']:.1f} / {row['make_mib']:.0f} | "
            f"{row['bsdiff_make_s']:.1f} / {row['bsdiff_make_mib']:.0f} | "
            f"{row['zstd_make_s']:.1f} / {row['zstd_make_mib']:.0f} | "
            f"{row['apply_s']:.3f} / {row['apply_mib']:.0f} | "
            f"{row['bsdiff_apply_s']:.2f} / {row['bsdiff_apply_mib']:.0f} | "
            f"{row['zstd_apply_s']:.2f} / {row['zstd_apply_mib']:.0f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, required=True, help="where the releases are kept")
    parser.add_argument("--build", type=Path, default=Path("build"), help="a build folder")
    parser.add_argument("--fetch", action="store_true", help="fetch the releases first")
    parser.add_argument("--jobs", type=int, default=1, help="pairs measured at once")
    parser.add_argument("--only", default="", help="only pairs whose label holds this")
    parser.add_argument("--json", type=Path, help="also write the rows there")
    args = parser.parse_args()
    for program in ("bsdiff", "bspatch", "zstd"):
        if not shutil.which(program):
            sys.exit(f"{program} is needed: apt-get install bsdiff zstd")
    if args.fetch:
        fetch(args.data)
    chosen = [p for p in pairs(args.data) if args.only in p[1]]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [(source, pool.submit(measure, args.build.resolve(), name, old, new))
                   for source, name, old, new in chosen]
        rows = []
        for source, future in futures:
            row = future.result()
            row["source"] = source
            rows.append(row)
            print(f"{row['pair']}: ours {row['ours']} bsdiff {row['bsdiff']}", file=sys.stderr)
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))
    print(table(rows))


if __name__ == "__main__":
    main()
