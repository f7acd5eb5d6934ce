"""The scale rows of bench/run: many zorvan-update processes at once against as many curl
processes, --all over many current https targets against one `curl -K`, one small update against
a durable curl, single transfers on a disk-backed folder as well as on the tmpfs, and the
server's memory per running job and once its jobs have ended. Every row is a set of interleaved
pairs (the order alternates from pair to pair), so that the load of a shared machine falls on
both sides alike; a row gives the median of the pairs' ratios and their spread (lowest to
highest)."""
import hashlib
import os
import pathlib
import shutil
import statistics
import subprocess
import time

CONCURRENCY = (1, 16, 64, 256)
ALL_TARGETS = (10, 100, 1000)
ALL_JOBS = (4, 16)  # --jobs of the --all rows: the default, and more checks in flight
ALL_SIZE = 4096  # bytes of each --all target: the run is the checks, not the transfers
DISK_SIZE = 128  # MiB: the single transfers on the disk-backed folder
LARGE_SIZE = 3 * 1024  # MiB: the update past 2 GiB (--large), a sparse file on the site
TRIM_WAIT = 2.0  # s after the last job: the server gives freed memory back after 1 s idle
MINISIGN = "/usr/bin/minisign"


def private_memory(pid):
    """The process's Rss, Pss and Private_Dirty in KiB (/proc/PID/smaps_rollup): what it holds
    of its own beside the shared library pages that Rss counts whole."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) >= 2 and parts[0].rstrip(":") in ("Rss", "Pss", "Private_Dirty"):
                figures[parts[0].rstrip(":")] = int(parts[1])
    return figures


def memory_text(figures):
    return (f"Rss {figures.get('Rss', 0)} KiB, Pss {figures.get('Pss', 0)} KiB, Private_Dirty "
            f"{figures.get('Private_Dirty', 0)} KiB")


class Pairs:
    """Interleaved runs of a reference and a case: ratio = case / reference per pair."""

    def __init__(self, name, reference):
        self.name, self.reference = name, reference
        self.case_walls, self.reference_walls = [], []

    def add(self, reference_wall, case_wall):
        self.reference_walls.append(reference_wall)
        self.case_walls.append(case_wall)

    @property
    def ratios(self):
        return [case / reference for case, reference in zip(self.case_walls,
                                                              self.reference_walls)]

    def row(self):
        ratios = self.ratios
        return [self.name, self.reference, str(len(ratios)),
                f"{statistics.median(self.reference_walls):.3f}",
                f"{statistics.median(self.case_walls):.3f}",
                f"{statistics.median(ratios):.2f}x",
                f"{min(ratios):.2f}x-{max(ratios):.2f}x"]


def interleaved(pairs, repeat, reference, case):
    """reference() and case() each give one wall time; run repeat pairs, alternating which
    goes first."""
    for index in range(repeat):
        if index % 2 == 0:
            first = reference()
            pairs.add(first, case())
        else:
            second = case()
            pairs.add(reference(), second)
    return pairs


class Scale:
    def __init__(self, bench, zorvan, files, disk, address, repeat, proc_status, resident_peak):
        self.bench, self.zorvan, self.files, self.disk = bench, zorvan, files, disk
        self.address, self.repeat = address, repeat
        self.proc_status, self.resident_peak = proc_status, resident_peak
        self.rows, self.memory, self.notes = [], [], []
        self.per_job, self.after = {}, {}  # processes at once -> median KiB
        # Per running job is counted from the idle server's resident memory at the start, for
        # memory that a run keeps afterwards would hide in a later run's "before".
        self.idle_kib = proc_status(zorvan.pid, "VmRSS") if zorvan else 0

    def wall(self, commands, what):
        run = self.bench.measure(commands)
        if not run.ok:
            raise SystemExit(f"{what}: {run.failed} of the programs failed; see {self.bench.log}")
        return run.wall

    def once(self, folder, command):
        """A run of command that gives its wall time and empties folder after it."""
        def run():
            wall = self.wall([command], command[0])
            for leftover in folder.iterdir():
                leftover.unlink()
            return wall
        return run

    def targets(self, folder, count, name):
        folder.mkdir(parents=True, exist_ok=True)
        return [str(folder / name)] if count == 1 else [str(folder / f"{name}.{i}")
                                                         for i in range(count)]

    def concurrent(self):
        """N zorvan-update processes against N curl processes, 1 MiB each over http; the server's
        resident memory sampled during the updates and read again after they ended."""
        source = self.files[1]
        url = f"http://{self.address}/{source.name}"
        update = self.bench.programs.update
        for count in CONCURRENCY:
            # The largest rows take seconds a pair: fewer pairs keep the run short.
            repeat = self.repeat if count < 256 else max(3, self.repeat // 2)
            pairs = Pairs(f"{count} zorvan-update processes", f"{count} curl processes")
            peaks, ends, before = [], [], []

            def curl():
                out = self.targets(self.bench.out, count, source.name)
                wall = self.wall([["/usr/bin/curl", "-s", "-o", t, url] for t in out], "curl")
                self.bench.clear_out()
                return wall

            def updates():
                out = self.targets(self.bench.out, count, source.name)
                before.append(self.proc_status(self.zorvan.pid, "VmRSS"))
                peak = self.resident_peak(self.zorvan.pid)
                wall = self.wall([[update, "--quiet", url, t] for t in out], "zorvan-update")
                peaks.append(peak.close())
                time.sleep(TRIM_WAIT)
                ends.append(self.proc_status(self.zorvan.pid, "VmRSS"))
                self.bench.clear_out()
                return wall

            self.rows.append(interleaved(pairs, repeat, curl, updates))
            per_job = [(peak - self.idle_kib) / count for peak in peaks]
            self.per_job[count] = statistics.median(per_job)
            self.after[count] = statistics.median(ends)
            private = private_memory(self.zorvan.pid)
            self.memory.append(
                f"- {count} zorvan-update processes at once, {TRIM_WAIT:.0f} s after the last "
                f"pair: server {memory_text(private)}")
            self.memory.append(
                f"- {count} zorvan-update processes at once: server VmRSS {self.idle_kib} KiB "
                f"idle at the start, {statistics.median(before):.0f} KiB before (median), peak "
                f"{statistics.median(peaks):.0f} KiB, {statistics.median(per_job):.1f} KiB per "
                f"running job ({min(per_job):.1f}-{max(per_job):.1f}), "
                f"{statistics.median(ends):.0f} KiB {TRIM_WAIT:.0f} s after the last job ended "
                f"({min(ends)}-{max(ends)})")

    def all_targets(self):
        """zorvan-update --all over current https targets against one curl -K that asks each
        with If-Modified-Since (-z), both after a first run made every target current."""
        www = pathlib.Path(self.files[1]).parent / "all"
        www.mkdir(exist_ok=True)
        with open("/dev/urandom", "rb") as random:
            for index in range(max(ALL_TARGETS)):
                (www / f"t{index}.bin").write_bytes(random.read(ALL_SIZE))
        update = self.bench.programs.update
        for count in ALL_TARGETS:
            folder = self.bench.work / f"all-{count}"
            mine, theirs = folder / "zorvan", folder / "curl"
            mine.mkdir(parents=True)
            theirs.mkdir()
            urls = [f"https://{self.address}/all/t{i}.bin" for i in range(count)]
            toml = folder / "updates.toml"
            toml.write_text("".join(f'[[target]]\nurl = "{url}"\nfile = "{mine}/t{i}.bin"\n\n'
                                    for i, url in enumerate(urls)))
            # Blocks apart by "next" (one after the last would be a block without a URL).
            first = folder / "first.curl"
            first.write_text("next\n".join(f'url = "{url}"\noutput = "{theirs}/t{i}.bin"\n'
                                           f'remote-time\n' for i, url in enumerate(urls)))
            checks = folder / "checks.curl"
            checks.write_text("next\n".join(f'url = "{url}"\noutput = "{theirs}/t{i}.bin"\n'
                                            f'time-cond = "{theirs}/t{i}.bin"\n'
                                            for i, url in enumerate(urls)))
            self.wall([[update, "--quiet", "--all", "--config", str(toml)]], "zorvan-update --all")
            self.wall([["/usr/bin/curl", "-s", "-K", str(first)]], "curl -K")
            for jobs in ALL_JOBS:
                command = [update, "--quiet", "--all", "--jobs", str(jobs), "--config", str(toml)]
                pairs = Pairs(f"zorvan-update --all --jobs {jobs}, {count} current https targets",
                              f"curl -K -z, {count} targets")
                self.rows.append(interleaved(
                    pairs, self.repeat,
                    lambda: self.wall([["/usr/bin/curl", "-s", "-K", str(checks)]], "curl -K"),
                    lambda: self.wall([command], "zorvan-update --all")))
            shutil.rmtree(folder)

    def durable(self, folder, size, scheme, where, source=None):
        """One update of size MiB (self.files' file, or source) into folder against a durable
        curl there, and quenlo-get against curl to a file."""
        source = source or self.files[size]
        url = f"{scheme}://{self.address}/{source.name}"
        folder.mkdir(parents=True, exist_ok=True)
        target = str(folder / source.name)
        programs = self.bench.programs

        def once(command):
            return self.once(folder, command)

        durable_curl = once([programs.durable, target + ".part", target, "/usr/bin/curl", "-s",
                             "-o", target + ".part", url])
        label = f"{size} MiB over {scheme}, {where}"
        self.rows.append(interleaved(
            Pairs(f"zorvan-update, {label}", "durable curl"), self.repeat, durable_curl,
            once([programs.update, "--quiet", url, target])))
        if programs.quenlo_get:
            self.rows.append(interleaved(
                Pairs(f"quenlo-get, {label}", "curl -s -o FILE"), self.repeat,
                once(["/usr/bin/curl", "-s", "-o", target, url]),
                once([programs.quenlo_get, url, target])))

    def verified(self, folder, where):
        """A signed (minisign, prehashed) and a --sha256 update of DISK_SIZE MiB over https into
        folder, against a durable curl followed by the peer's own check of the file (minisign -V,
        sha256sum -c; through sh -c, which runs the two in turn), and the signed one against the
        durable curl alone."""
        source = self.files[DISK_SIZE]
        url = f"https://{self.address}/{source.name}"
        folder.mkdir(parents=True, exist_ok=True)
        target = str(folder / source.name)
        programs = self.bench.programs
        keys = self.bench.work / "verified-keys"
        keys.mkdir(exist_ok=True)
        public, secret = keys / "bench.pub", keys / "bench.key"
        signature = pathlib.Path(str(source) + ".minisig")
        subprocess.run([MINISIGN, "-G", "-f", "-W", "-p", public, "-s", secret], check=True,
                       capture_output=True)
        subprocess.run([MINISIGN, "-S", "-s", secret, "-m", source, "-x", signature], check=True,
                       capture_output=True)
        with open(source, "rb") as data:
            digest = hashlib.file_digest(data, "sha256").hexdigest()
        sums = keys / "sums"
        sums.write_text(f"{digest}  {target}\n")

        def once(command):
            return self.once(folder, command)

        durable = (f"{programs.durable} {target}.part {target} /usr/bin/curl -s -o {target}.part "
                   f"{url}")
        label = f"{DISK_SIZE} MiB over https, {where}"
        signed = once([programs.update, "--quiet", "--public-key-file", str(public), url, target])
        self.rows.append(interleaved(
            Pairs(f"zorvan-update --public-key-file, {label}", "durable curl + minisign -V"),
            self.repeat,
            once(["/bin/sh", "-c", f"{durable} && {MINISIGN} -q -V -p {public} -x {signature} "
                  f"-m {target}"]), signed))
        self.rows.append(interleaved(
            Pairs(f"zorvan-update --public-key-file, {label}", "durable curl"), self.repeat,
            once(["/bin/sh", "-c", durable]), signed))
        self.rows.append(interleaved(
            Pairs(f"zorvan-update --sha256, {label}", "durable curl + sha256sum -c"),
            self.repeat,
            once(["/bin/sh", "-c", f"{durable} && /usr/bin/sha256sum --quiet -c {sums}"]),
            once([programs.update, "--quiet", "--sha256", digest, url, target])))
        signature.unlink()
        self.memory.append(f"- after the verified rows ({where}): server "
                           f"{memory_text(private_memory(self.zorvan.pid))}")

    def verified_folder(self):
        if self.disk:
            return pathlib.Path(self.disk), f"{fs_type(self.disk)} disk"
        return self.bench.work / "big", "tmpfs"

    def run(self, schemes, only_all=False, only_writes=False, only_verified=False):
        if only_verified:
            if self.zorvan and "https" in schemes:
                self.verified(*self.verified_folder())
            return self
        if only_all:
            if self.zorvan and "https" in schemes:
                self.all_targets()
            return self
        if self.zorvan and not only_writes:
            self.concurrent()
            if "https" in schemes:
                self.all_targets()
            for scheme in schemes:
                self.durable(self.bench.work / "small", 1, scheme, "tmpfs")
        disks = [(self.bench.work / "big", "tmpfs")]
        if self.disk:
            disks.append((pathlib.Path(self.disk), f"{fs_type(self.disk)} disk"))
        else:
            self.notes.append("- no disk-backed folder given (--disk): single transfers on the "
                              "tmpfs only")
        for folder, where in disks:
            for scheme in schemes:
                if self.zorvan or self.bench.programs.quenlo_get:
                    self.durable(folder, DISK_SIZE, scheme, where)
        if self.zorvan and "https" in schemes and not only_writes:
            self.verified(*self.verified_folder())
        if getattr(self.bench.args, "large", False) and self.zorvan and "https" in schemes:
            self.large(*disks[-1])
        return self

    def large(self, folder, where):
        """A file past 2 GiB over https (64-bit sizes end to end): sparse on the site, so that
        only the transfer and the writes are measured."""
        source = self.files[DISK_SIZE].parent / "f3g.bin"
        with open(source, "wb") as out:
            out.truncate(LARGE_SIZE * 1024 * 1024)
        try:
            self.durable(folder, LARGE_SIZE, "https", where, source=source)
        finally:
            source.unlink()

    def section(self):
        header = ["case", "against", "pairs", "against: median wall s", "case: median wall s",
                  "median ratio", "spread of ratios"]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(pairs.row()) + " |" for pairs in self.rows]
        return ("### Scale: interleaved pairs\n\nEach row is its own set of pairs, run one after "
                "the other (the order alternating), against a peer measured in the same pairs; "
                f"the 256-process rows run {max(3, self.repeat // 2)} pairs, the others "
                f"{self.repeat}.\n\n" + "\n".join(lines) + "\n\nThe server's memory:\n\n"
                + "\n".join(self.memory + self.notes))

    def ratio(self, name, reference=None):
        """The median ratio of the row named name (against reference, when given), or None."""
        for pairs in self.rows:
            if pairs.name == name and reference in (None, pairs.reference):
                return statistics.median(pairs.ratios), min(pairs.ratios), max(pairs.ratios)
        return None


def fs_type(path):
    result = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", str(path)],
                            capture_output=True, text=True)
    return result.stdout.strip() or "unknown"


def goal_lines(scale, schemes):
    """The goals of the scale rows, each with its spread."""
    lines = []

    def goal(text, name, limit, reference=None):
        found = scale.ratio(name, reference)
        if not found:
            lines.append(f"- {text}: not measured")
            return
        value, low, high = found
        lines.append(f"- {text}: {value:.2f}x ({low:.2f}x-{high:.2f}x; goal at most {limit:.2f}x) "
                     + ("met" if value <= limit else "NOT met"))

    most = max(CONCURRENCY)
    if most in scale.per_job:
        per_job, after = scale.per_job[most], scale.after[most] / 1024
        lines.append(f"- server memory per running job ({most} at once): {per_job:.1f} KiB (goal "
                     f"under 150 KiB) " + ("met" if per_job < 150 else "NOT met"))
        lines.append(f"- server resident after the jobs ended: {after:.1f} MiB (goal under 16 "
                     f"MiB) " + ("met" if after < 16 else "NOT met"))
    goal(f"{most} concurrent zorvan-update / {most} curl", f"{most} zorvan-update processes", 3.0)
    for jobs in ALL_JOBS:
        goal(f"--all --jobs {jobs} over 1,000 current https targets / curl -K",
             f"zorvan-update --all --jobs {jobs}, 1000 current https targets", 2.0)
    for scheme in schemes:
        goal(f"one 1 MiB update over {scheme} / durable curl",
             f"zorvan-update, 1 MiB over {scheme}, tmpfs", 1.5)
    goal(f"{most} concurrent zorvan-update / {most} curl (this round's goal)",
         f"{most} zorvan-update processes", 1.5)
    goal("--all --jobs 4 over 1,000 current https targets / curl -K (this round's goal)",
         "zorvan-update --all --jobs 4, 1000 current https targets", 1.2)
    for row in scale.rows:
        if row.name.startswith("zorvan-update --public-key-file"):
            limit = 1.0 if "minisign" in row.reference else 1.10
            goal(f"a signed {row.name.split(', ', 1)[1]} update / {row.reference}", row.name,
                 limit, row.reference)
        elif row.name.startswith("zorvan-update --sha256"):
            goal(f"a --sha256 {row.name.split(', ', 1)[1]} update / {row.reference}", row.name,
                 1.0, row.reference)
        elif row.name.startswith(f"zorvan-update, {DISK_SIZE} MiB"):
            limit = 1.03 if "https" in row.name else 1.02
            goal(f"a {row.name[len('zorvan-update, '):]} update / durable curl", row.name, limit)
        elif row.name.startswith("quenlo-get") and "https" in row.name:
            goal(f"{row.name} / curl", row.name, 1.02)
    return lines


def scale_svg(scale, plot):
    """The concurrent rows' median ratios to curl against the number of processes at once."""
    points = [(count, scale.ratio(f"{count} zorvan-update processes"))
              for count in CONCURRENCY]
    points = [(count, found[0]) for count, found in points if found]
    if not points:
        return None
    return plot.throughput_svg({"zorvan-update / curl": points},
                               "N zorvan-update processes at once against N curl processes "
                               "(median ratio of pairs)", x_unit="processes", y_unit="ratio",
                               x_label="processes at once")
