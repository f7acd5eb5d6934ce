"""The delta update as a user meets it, for bench/delta.py: `zorvan-update --manifest URL FILE`
through the zorvan server on the run's private session bus, for a release whose signed manifest
names a chunk index (zorvan-manifest --chunks) and for the same release named by a manifest
without one (the whole download, then the size and sha256 check), against a durable curl
(temporary file, fsync, rename, fsync of the folder) of the same file. The manifests are signed
by the minisign program with a key made for the run; everything goes over https to nginx, trusted
through the run's CA. Each round resets each target to the old release before its run (a fresh
copy with an old mtime, and the server's record of installed releases removed, so that the check
says update and fetches the manifest whole, as for a user when a new release is out) and runs the
three programs in an order that rotates from round to round; a round counts only when
zorvan-update said "Updated" and the file has the new release's bytes. `zorvan-update --check`
of the delta manifest is timed in the same rounds: the share of the check (manifest, signature,
record) in the update."""
import os
import shutil
import statistics
import subprocess
import time

import measure

OLD_MTIME = 1_000_000_000  # 2001: never the mtime recorded for a release installed by the run
CHECK_AVAILABLE = 100  # zorvan-update --check: an update is available


def log_lines(log):
    return len(log.read_text().splitlines()) if log.exists() else 0


def sent_since(log, lines_before):
    """nginx's bytes_sent for the requests logged after the first lines_before lines."""
    time.sleep(0.05)  # nginx logs a request once it has ended on its side
    lines = log.read_text().splitlines() if log.exists() else []
    return sum(int(line.split()[2]) for line in lines[lines_before:])


class DeltaUpdates:
    """The server, the key and the manifests of one run; rows() measures one case."""

    def __init__(self, work, build, log, repeat, folders):
        self.work, self.log, self.repeat, self.folders = work, log, repeat, folders
        self.update = str(build / "client" / "zorvan-update")
        self.manifest_tool = str(build / "tools" / "zorvan-manifest")
        self.durable = str(build / "bench" / "quenlo-bench-durable")
        for program in (self.update, self.durable, str(build / "server" / "bus" / "zorvan")):
            if not os.path.exists(program):
                raise SystemExit(f"{program} is not built")
        keys = work / "keys"
        keys.mkdir()
        self.public_key, self.secret_key = keys / "release.pub", keys / "release.key"
        subprocess.run(["minisign", "-G", "-W", "-p", self.public_key, "-s", self.secret_key],
                       check=True, capture_output=True)
        # The server's record of installed releases and its data stay in the run's folder.
        for folder in ("home", "state", "data", "config"):
            (work / "server" / folder).mkdir(parents=True)
        self.env = dict(os.environ, HOME=str(work / "server" / "home"),
                        XDG_STATE_HOME=str(work / "server" / "state"),
                        XDG_DATA_HOME=str(work / "server" / "data"),
                        XDG_CONFIG_HOME=str(work / "server" / "config"))
        self.record = work / "server" / "state" / "zorvan" / "installed.json"
        self.zorvan = measure.Zorvan(str(build / "server" / "bus" / "zorvan"), self.env,
                                     work / "zorvan.log")
        self.rows = []

    def close(self):
        self.zorvan.close()

    def publish(self, www, file_name):
        """The release in www/file_name, named by www/delta/app.json (with the chunk index) and by
        www/full/app.json (without), both signed. Returns their URLs."""
        base = f"https://{measure.ADDRESS}/check"
        urls = {}
        for kind, extra in (("delta", ["--chunks", "--chunks-url", f"{base}/{file_name}.chunks"]),
                            ("full", [])):
            folder = www / kind
            folder.mkdir(exist_ok=True)
            manifest = subprocess.run(
                [self.manifest_tool, "--name", "app", "--release", "2", "--url",
                 f"{base}/{file_name}", *extra, str(www / file_name)],
                check=True, capture_output=True, text=True).stdout
            (folder / "app.json").write_text(manifest)
            subprocess.run(["minisign", "-S", "-s", self.secret_key, "-m", folder / "app.json"],
                           check=True, capture_output=True)
            urls[kind] = f"{base}/{kind}/app.json"
        return urls

    def timed(self, command, expected_status=0):
        before = log_lines(self.log)
        start = time.monotonic()
        run = subprocess.run(command, capture_output=True, text=True, env=self.env)
        wall = time.monotonic() - start
        if run.returncode != expected_status:
            raise SystemExit(f"{' '.join(map(str, command))} exited {run.returncode}: "
                             f"{(run.stdout + run.stderr).strip()}")
        return wall, sent_since(self.log, before), run.stdout

    def rows_for(self, case, installed, www, file_name):
        """The rounds of one case in each target folder: installed is the old release's file,
        www/file_name the new one."""
        urls = self.publish(www, file_name)
        new = (www / file_name).read_bytes()
        file_url = f"https://{measure.ADDRESS}/check/{file_name}"
        for folder, where in self.folders:
            folder.mkdir(parents=True, exist_ok=True)
            targets = {kind: folder / f"{kind}.bin" for kind in ("delta", "full", "curl")}

            def reset(target):
                # The last round's install is forgotten as well: the manifest comes whole (no
                # 304 on the recorded ETag), as it does for a user when a new release is out.
                self.record.unlink(missing_ok=True)
                part = target.with_name(target.name + ".reset")
                shutil.copyfile(installed, part)
                os.utime(part, (OLD_MTIME, OLD_MTIME))
                os.rename(part, target)

            def manifest_update(kind):
                reset(targets[kind])
                wall, sent, said = self.timed([self.update, "--public-key-file", self.public_key,
                                               "--manifest", urls[kind], targets[kind]])
                if not said.startswith("Updated "):
                    raise SystemExit(f"zorvan-update ({kind} manifest) said: {said.strip()}")
                # A delta that fell back to the whole download would be timed as a delta.
                if kind == "delta" and ", reused " not in said:
                    raise SystemExit(f"the delta update fetched the whole file: {said.strip()}")
                return wall, sent, said.strip()

            def check_only():
                reset(targets["delta"])
                wall, sent, _ = self.timed([self.update, "--check", "--quiet", "--public-key-file",
                                            self.public_key, "--manifest", urls["delta"],
                                            targets["delta"]], CHECK_AVAILABLE)
                return wall, sent, None

            def durable_curl():
                part = str(targets["curl"]) + ".part"
                wall, sent, _ = self.timed([self.durable, part, str(targets["curl"]), "/usr/bin/curl",
                                            "-sS", "-o", part, file_url])
                return wall, sent, None

            programs = [("delta", lambda: manifest_update("delta")),
                        ("full", lambda: manifest_update("full")),
                        ("curl", durable_curl), ("check", check_only)]
            walls = {kind: [] for kind, _ in programs}
            sent, said = {}, {}
            for index in range(self.repeat):
                # Each round starts with another program, so that none always runs first.
                turn = index % len(programs)
                for kind, run in programs[turn:] + programs[:turn]:
                    wall, sent[kind], line = run()
                    walls[kind].append(wall)
                    if line:
                        said[kind] = line.replace(f"{folder}/", "")
                    if kind != "check" and targets[kind].read_bytes() != new:
                        raise SystemExit(f"the {kind} update's file differs from the release")
            self.rows.append({"case": case, "where": where, "walls": walls, "sent": sent,
                              "said": said, "size": len(new)})
            for target in folder.iterdir():
                target.unlink()

    def section(self):
        def ratios(row, case, reference):
            return [a / b for a, b in zip(row["walls"][case], row["walls"][reference])]

        def spread(values, digits, unit=""):
            return (f"{statistics.median(values):.{digits}f}{unit} "
                    f"({min(values):.{digits}f}-{max(values):.{digits}f})")

        lines = ["## Delta updates through the server (zorvan-update --manifest, 128 MiB, nginx over "
                 "https on loopback)", "",
                 f"{self.repeat} interleaved rounds, median (min-max). Each round resets the targets to "
                 "the old release (and removes the server's record of installed releases) and runs zorvan-update --manifest with the chunk index (delta), "
                 "zorvan-update --manifest without it (full: the whole download, then the size and "
                 "sha256 check), a durable curl (curl to a temporary file, fsync, rename, fsync of "
                 "the folder) and zorvan-update --check of the delta manifest, the order rotating. "
                 "Bytes are nginx's bytes_sent for one run (manifest, signature and index included).",
                 "",
                 "| case | target on | program | fetched | wall s | / durable curl | delta / full |",
                 "|---|---|---|---:|---:|---:|---:|"]
        names = {"delta": "zorvan-update, delta manifest", "full": "zorvan-update, whole-file manifest",
                 "curl": "durable curl", "check": "zorvan-update --check (delta manifest)"}
        for row in self.rows:
            for kind in ("delta", "full", "curl", "check"):
                against = spread(ratios(row, kind, "curl"), 2, "x") if kind in ("delta", "full") else ""
                versus = spread(ratios(row, "delta", "full"), 2, "x") if kind == "delta" else ""
                lines.append(f"| {row['case']} | {row['where']} | {names[kind]} | "
                             f"{row['sent'][kind]:,} ({100 * row['sent'][kind] / row['size']:.2f}%) | "
                             f"{spread(row['walls'][kind], 3)} | {against} | {versus} |")
        lines += ["", "What zorvan-update said (last round):", ""]
        lines += [f"- {row['case']}, {row['where']}, {kind}: `{row['said'][kind]}`"
                  for row in self.rows for kind in ("delta", "full")]
        return "\n".join(lines) + "\n"
