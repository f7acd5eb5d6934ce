"""The measuring half of bench/run. Runs inside the private network namespace and bus that
bench/run sets up, in a folder on a tmpfs: starts nginx, makes the files, runs every case several
times, interleaved, and prints medians with their ratio to curl. Run with /usr/bin/python3."""
import argparse
import json
import os
import pathlib
import platform
import shutil
import signal
import statistics
import subprocess
import threading
import time

ADDRESS = "127.0.0.80"
SIZES = {"1 MiB": 1 << 20, "64 MiB": 64 << 20, "256 MiB": 256 << 20}
CONCURRENT_JOBS = 256
CONCURRENT_SIZE = "1 MiB"
BIG = "256 MiB"  # the size the goals are set for
BUFFER_KIB = 64  # the receive buffer of one connection
MiB = 1 << 20


def arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Release build folder")
    parser.add_argument("--work", required=True, help="an empty folder on a tmpfs")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each case")
    parser.add_argument("--starters", type=int, default=16,
                        help="host threads that start the concurrent async jobs")
    parser.add_argument("--results", help="also write the tables to this Markdown file")
    parser.add_argument("--command", default="bench/run", help="the command named in the results")
    parser.add_argument("--revision", default="", help="the commit of the measured tree")
    return parser.parse_args()


# --- one measured run -------------------------------------------------------------------------

class Run:
    """Wall time, CPU time (user + system) and peak resident memory of programs started together:
    rss_kib is the peak of the largest, rss_sum_kib the sum of their peaks."""

    def __init__(self, wall, cpu, rss_kib, rss_sum_kib, failed):
        self.wall, self.cpu, self.rss_kib, self.rss_sum_kib = wall, cpu, rss_kib, rss_sum_kib
        self.failed = failed

    @property
    def ok(self):
        return self.failed == 0


def measure(launcher, commands, env, log):
    """Starts every command at once and waits for all, through quenlo-bench-launch."""
    lines = "".join("\t".join(command) + "\n" for command in commands)
    result = subprocess.run([launcher, log], input=lines, env=env, capture_output=True,
                            text=True)
    figures = dict(item.split("=") for item in result.stdout.split())
    return Run(float(figures["wall"]), float(figures["cpu"]), int(figures["rss_max_kib"]),
               int(figures["rss_sum_kib"]), int(figures["failed"]))


# --- the world: nginx, files, the zorvan server -----------------------------------------------

NGINX_CONF = """\
user root root;
daemon off;
worker_processes auto;
worker_rlimit_nofile 8192;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  fastcgi_temp_path {work}/nginx/fastcgi;
  scgi_temp_path {work}/nginx/scgi;
  uwsgi_temp_path {work}/nginx/uwsgi;
  types {{ application/octet-stream bin; }}
  server {{
    listen {address}:80 backlog=1024;
    root {work}/www;
  }}
}}
"""


def wait_for_port(address, port, process, what):
    import socket
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"{what} ended at start with status {process.returncode}")
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"{what} did not listen on {address}:{port}")


def end_process(process, stop_signal):
    """Asks a server to stop, and kills it when it has not stopped within 10 s."""
    process.send_signal(stop_signal)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Nginx:
    def __init__(self, work):
        (work / "nginx").mkdir()
        conf = work / "nginx" / "nginx.conf"
        conf.write_text(NGINX_CONF.format(work=work, address=ADDRESS))
        self.process = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work / "nginx"),
                                         "-e", str(work / "nginx" / "error.log")],
                                        stdin=subprocess.DEVNULL)
        wait_for_port(ADDRESS, 80, self.process, "nginx")

    def close(self):
        end_process(self.process, signal.SIGQUIT)  # nginx's graceful stop


def make_files(www):
    www.mkdir()
    files = {}
    with open("/dev/urandom", "rb") as random:
        for label, size in SIZES.items():
            path = www / f"f{size // MiB}m.bin"
            with open(path, "wb") as out:
                left = size
                while left:
                    chunk = random.read(min(left, 8 * MiB))
                    out.write(chunk)
                    left -= len(chunk)
            files[label] = path
    return files


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ResidentPeak:
    """Samples a process's resident memory every 5 ms while a case runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stop.wait(0.005):
            self.peak = max(self.peak, proc_status(self.pid, "VmRSS"))

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


class Zorvan:
    """The bus server, held alive for the whole run by a collection this script keeps."""

    def __init__(self, program, env, log):
        import dbus
        self.log = open(log, "ab")
        self.process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        bus = dbus.SessionBus()
        deadline = time.monotonic() + 20
        while not bus.name_has_owner("Zorvan.Server"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("zorvan did not take its bus name")
            time.sleep(0.01)
        server = bus.get_object("Zorvan.Server", "/Zorvan")
        self.keeper = server.CreateObject("Zorvan.clsDownloads", dbus_interface="Zorvan.Server")

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        end_process(self.process, signal.SIGTERM)
        self.log.close()


# --- cases ------------------------------------------------------------------------------------

CURL_FILE = "curl -s -o FILE"
WGET_FILE = "wget -q -O FILE"
QUENLO_GET = "quenlo-get"
ASYNC_HOST = "HTTPDownloadAsync host"
UPDATE = "zorvan-update (bus, sink)"
CURL_MANY = f"{CONCURRENT_JOBS} curl processes"
UPDATE_MANY = f"{CONCURRENT_JOBS} zorvan-update processes"


def jobs_name(starters):
    return f"{CONCURRENT_JOBS} HTTPDownloadAsync jobs, {starters} starter" + "s" * (starters > 1)


class Programs:
    def __init__(self, build):
        def find(*parts):
            path = pathlib.Path(build, *parts)
            return str(path) if path.exists() else None
        self.quenlo_get = find("transfer", "tools", "quenlo-get")
        self.async_host = find("bench", "quenlo-bench-async")
        self.zorvan = find("server", "bus", "zorvan")
        self.update = find("client", "zorvan-update")
        self.format_bench = find("bench", "http_format_bench")
        self.launcher = find("bench", "quenlo-bench-launch")
        self.library_dir = str(pathlib.Path(build, "transfer"))


class Case:
    """A row of a table: command_lines(url, source, targets) gives the programs to start together,
    one target each (the async host takes them all, as FILE.0 to FILE.N-1)."""

    def __init__(self, name, command_lines, writes_targets=True, through_server=False):
        self.name, self.command_lines = name, command_lines
        self.writes_targets, self.through_server = writes_targets, through_server


def single_cases(programs, zorvan):
    cases = [
        Case(CURL_FILE, lambda url, src, out: [["/usr/bin/curl", "-s", "-o", out[0], url]]),
        Case(WGET_FILE, lambda url, src, out: [["/usr/bin/wget", "-q", "-O", out[0], url]]),
        Case("curl -o /dev/null (network)",
             lambda url, src, out: [["/usr/bin/curl", "-s", "-o", "/dev/null", url]],
             writes_targets=False),
        Case("cp (disk)", lambda url, src, out: [["/usr/bin/cp", src, out[0]]]),
    ]
    if programs.quenlo_get:
        cases.append(Case(QUENLO_GET, lambda url, src, out: [[programs.quenlo_get, url, out[0]]]))
    if programs.async_host:
        cases.append(Case(ASYNC_HOST, lambda url, src, out: [[programs.async_host, url, out[0]]]))
    if zorvan:
        cases.append(Case(UPDATE, lambda url, src, out: [[programs.update, "--quiet", url, out[0]]],
                          through_server=True))
    return cases


def concurrent_cases(programs, zorvan, starters):
    cases = [
        Case(CURL_MANY, lambda url, src, out: [["/usr/bin/curl", "-s", "-o", t, url] for t in out]),
        Case(f"{CONCURRENT_JOBS} wget processes",
             lambda url, src, out: [["/usr/bin/wget", "-q", "-O", t, url] for t in out]),
    ]
    if programs.async_host:
        def jobs(count):
            return lambda url, src, out: [[programs.async_host, "--jobs", str(len(out)),
                                           "--starters", str(count), url,
                                           out[0].rsplit(".", 1)[0]]]  # FILE of FILE.0
        # A start pauses its caller 5 ms: one starter alone needs 1.3 s only to start them.
        cases += [Case(jobs_name(starters), jobs(starters)), Case(jobs_name(1), jobs(1))]
    if zorvan:
        cases.append(Case(UPDATE_MANY, lambda url, src, out: [[programs.update, "--quiet", url, t]
                                                              for t in out],
                          through_server=True))
    return cases


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = pathlib.Path(args.work).resolve()
        self.programs = Programs(args.build)
        self.out = self.work / "out"
        self.out.mkdir()
        self.log = str(self.work / "programs.log")
        self.env = dict(os.environ, HOME=str(self.work / "home"),
                        XDG_DATA_HOME=str(self.work / "data"),
                        LD_LIBRARY_PATH=self.programs.library_dir)
        (self.work / "home").mkdir()
        (self.work / "data").mkdir()

    def measure(self, commands):
        return measure(self.programs.launcher, commands, self.env, self.log)

    def clear_out(self):
        shutil.rmtree(self.out)
        self.out.mkdir()

    def run(self, case, source, count, zorvan, compare_bytes):
        """One measured run of a case with count downloads of source. A run counts only when
        every program succeeded and every target has the source's size (and, when asked, its
        bytes). A case through the server adds the server's CPU time and its resident peak."""
        url = f"http://{ADDRESS}/{source.name}"
        name = source.name
        targets = [str(self.out / name)] if count == 1 else [
            str(self.out / f"{name}.{i}") for i in range(count)]
        watched = zorvan if case.through_server else None
        if watched:
            server_cpu, peak = proc_cpu(watched.pid), ResidentPeak(watched.pid)
        run = self.measure(case.command_lines(url, str(source), targets))
        if watched:
            run.server_peak_kib = peak.close()
            run.server_cpu = proc_cpu(watched.pid) - server_cpu
            run.cpu += run.server_cpu
        if not run.ok:
            raise SystemExit(f"{case.name}: {run.failed} of the programs failed; see {self.log}")
        for target in targets if case.writes_targets else []:
            if os.path.getsize(target) != source.stat().st_size:
                raise SystemExit(f"{case.name}: {target} has {os.path.getsize(target)} bytes, "
                                 f"expected {source.stat().st_size}")
            if compare_bytes and subprocess.run(["cmp", "-s", str(source), target]).returncode:
                raise SystemExit(f"{case.name}: {target} differs from {source}")
        self.clear_out()
        return run

    def held_memory(self, source):
        """Resident memory of the host while all its jobs are under way (each in its first
        progress report), against the host before the first start."""
        url = f"http://{ADDRESS}/{source.name}"
        result = subprocess.run([self.programs.async_host, "--hold", "--jobs", str(CONCURRENT_JOBS),
                                 "--starters", str(self.args.starters), url,
                                 str(self.out / source.name)],
                                env=self.env, capture_output=True, text=True, check=True)
        figures = dict(item.split("=") for item in result.stdout.split())
        self.clear_out()
        return figures


def count_progress_events(bench, source):
    """One more zorvan-update of the file, with dbus-monitor counting the DownloadProgress
    signals and sink calls that cross the bus. Not timed: the monitor slows the bus down."""
    url = f"http://{ADDRESS}/{source.name}"
    seen = bench.work / "monitor.txt"
    with open(seen, "w") as out:  # a file, not a pipe: a full pipe would stall the monitor
        monitor = subprocess.Popen(
            ["stdbuf", "-oL", "dbus-monitor", "--session",
             "interface='Zorvan.__clsDownloads',member='DownloadProgress'"],
            stdout=out, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # the monitor is in place
    run = bench.measure([[bench.programs.update, "--quiet", url, str(bench.out / source.name)]])
    time.sleep(0.5)
    end_process(monitor, signal.SIGTERM)
    lines = seen.read_text().splitlines()
    seen.unlink()
    bench.clear_out()
    if not run.ok:
        raise SystemExit(f"zorvan-update with dbus-monitor failed; see {bench.log}")
    heads = [line for line in lines if "member=DownloadProgress" in line]
    return {"signals": sum(line.startswith("signal") for line in heads),
            "sink calls": sum(line.startswith("method call") for line in heads)}


SYSCALLS = ("write", "recvfrom", "read", "poll")


def count_syscalls(bench, cases, source):
    """name -> {system call: count} for one download of source under strace -f -c, in an extra
    run that is not timed (strace slows every call down)."""
    counts = {}
    url = f"http://{ADDRESS}/{source.name}"
    for case in cases:
        summary = bench.work / "strace.txt"
        command = case.command_lines(url, str(source), [str(bench.out / source.name)])[0]
        subprocess.run(["strace", "-f", "-c", "-o", str(summary)] + command, env=bench.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        calls = {}
        for line in summary.read_text().splitlines():
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in SYSCALLS and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
        counts[case.name] = calls
        summary.unlink()
        bench.clear_out()
    return counts


def syscall_lines(counts):
    rows = [[name] + [str(calls.get(call, 0)) for call in SYSCALLS]
            for name, calls in counts.items()]
    return (f"### System calls of one {BIG} download (strace -f -c, an extra untimed run)\n\n"
            + markdown_table(["case"] + list(SYSCALLS), rows))


def median(runs, field):
    values = [getattr(run, field) for run in runs if hasattr(run, field)]
    return statistics.median(values) if values else None


def ratio(value, reference):
    return f"{value / reference:.2f}x" if value is not None and reference else "-"


def seconds(value):
    return f"{value:.3f}" if value is not None else "-"


def kib(value):
    if value is None:
        return "-"
    return f"{value / 1024:.1f} MiB" if value >= 10 * 1024 else f"{value:.0f} KiB"


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def format_bench_table(program):
    if not program:
        return "http_format_bench: not built"
    result = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                            capture_output=True, text=True, check=True)
    rows = []
    for case in json.loads(result.stdout)["benchmarks"]:
        rate = case.get("bytes_per_second")
        rows.append([case["name"], f"{case['real_time']:.1f} {case['time_unit']}",
                     f"{rate / MiB:.0f} MiB/s" if rate else ""])
    return markdown_table(["routine and input", "time per call", "rate"], rows)


def size_table(label, cases, single):
    curl = single[label, CURL_FILE]
    rows = []
    for case in cases:
        runs = single[label, case.name]
        wall, cpu = median(runs, "wall"), median(runs, "cpu")
        best = min(run.wall for run in runs)
        rows.append([case.name, seconds(wall), ratio(wall, median(curl, "wall")), seconds(best),
                     ratio(best, min(run.wall for run in curl)), seconds(cpu),
                     ratio(cpu, median(curl, "cpu")), kib(median(runs, "rss_kib")),
                     f"{SIZES[label] / MiB / wall:.0f}"])
    return f"### {label}\n\n" + markdown_table(
        ["case", "wall s", "wall / curl", "best wall s", "best / curl's best", "CPU s",
         "CPU / curl", "peak RSS", "MiB/s"], rows)


def concurrent_table(cases, many):
    curl = many[CURL_MANY]
    rows = []
    for case in cases:
        runs = many[case.name]
        wall, cpu = median(runs, "wall"), median(runs, "cpu")
        rows.append([case.name, seconds(wall), ratio(wall, median(curl, "wall")), seconds(cpu),
                     ratio(cpu, median(curl, "cpu")), kib(median(runs, "rss_kib")),
                     kib(median(runs, "rss_sum_kib"))])
    return (f"### {CONCURRENT_JOBS} concurrent downloads of {CONCURRENT_SIZE}\n\n"
            + markdown_table(["case", "wall s", "wall / curl", "CPU s", "CPU / curl",
                              "peak RSS (largest process)", "peak RSS (sum)"], rows))


def memory_lines(programs, single, many, held, server):
    lines = []
    if held:
        per_job = float(held["per_job_kib"])
        lines.append(f"- {CONCURRENT_JOBS} HTTPDownloadAsync jobs held in their first progress "
                     f"report: host {held['base_rss_kib']} KiB before the first start, "
                     f"{held['held_rss_kib']} KiB with all running: {per_job:.1f} KiB per job, "
                     f"{per_job - BUFFER_KIB:.1f} KiB beyond the {BUFFER_KIB} KiB receive buffer.")
    if not server:
        lines.append("- zorvan-update through the bus: not built.")
    else:
        peaks = [run.server_peak_kib for run in many[UPDATE_MANY]]
        cpu = [run.server_cpu for run in single[BIG, UPDATE]]
        lines.append(f"- zorvan server: {server['idle_kib']} KiB resident idle at start, "
                     f"{statistics.median(peaks):.0f} KiB peak (median) during {UPDATE_MANY} at "
                     f"once, {server['end_kib']} KiB at the end.")
        lines.append(f"- zorvan server CPU during one 256 MiB zorvan-update (median, included in "
                     f"the CPU column above; the download runs in the server): "
                     f"{statistics.median(cpu):.3f} s.")
        events = server["events"]
        reports = SIZES[BIG] // 4096
        lines.append(f"- one 256 MiB zorvan-update raised {events['signals']} DownloadProgress "
                     f"signals and {events['sink calls']} sink calls (counted by dbus-monitor in "
                     f"an extra run) for about {reports} progress reports of the library.")
        if programs.async_host:
            extra = (median(single[BIG, UPDATE], "wall")
                     - median(single[BIG, ASYNC_HOST], "wall"))
            lines.append(f"- the bus path of 256 MiB took {extra:.3f} s longer than the "
                         f"HTTPDownloadAsync host ({extra / reports * 1e6:.1f} us per library "
                         f"report).")
    if not programs.quenlo_get:
        lines.append("- quenlo-get: not built.")
    return "### Memory and the bus path\n\n" + "\n".join(lines)


def main():
    args = arguments()
    bench = Bench(args)
    programs = bench.programs
    files = make_files(bench.work / "www")
    nginx = Nginx(bench.work)
    zorvan = None
    server = None
    try:
        if programs.zorvan and programs.update:
            zorvan = Zorvan(programs.zorvan, bench.env, bench.work / "zorvan.log")
            time.sleep(0.5)
            server = {"idle_kib": proc_status(zorvan.pid, "VmRSS")}
        cases = single_cases(programs, zorvan)
        concurrent = concurrent_cases(programs, zorvan, args.starters)
        single = {(label, case.name): [] for label in SIZES for case in cases}
        many = {case.name: [] for case in concurrent}
        for repetition in range(args.repeat):
            for label, source in files.items():
                for case in cases:
                    single[label, case.name].append(
                        bench.run(case, source, 1, zorvan, compare_bytes=repetition == 0))
            for case in concurrent:
                many[case.name].append(bench.run(case, files[CONCURRENT_SIZE], CONCURRENT_JOBS,
                                                 zorvan, compare_bytes=False))
            print(f"round {repetition + 1} of {args.repeat} done", flush=True)
        held = bench.held_memory(files[CONCURRENT_SIZE]) if programs.async_host else None
        traced = [case for case in cases if case.name in (CURL_FILE, WGET_FILE, QUENLO_GET,
                                                          ASYNC_HOST)]
        syscalls = count_syscalls(bench, traced, files[BIG])
        if zorvan:
            server["events"] = count_progress_events(bench, files[BIG])
            server["end_kib"] = proc_status(zorvan.pid, "VmRSS")
    finally:
        if zorvan:
            zorvan.close()
        nginx.close()

    sections = [size_table(label, cases, single) for label in SIZES]
    sections.append(concurrent_table(concurrent, many))
    sections.append(memory_lines(programs, single, many, held, server))
    sections.append(syscall_lines(syscalls))
    sections.append("### Goals\n\n" + goals(single, many, held, args.starters))
    sections.append("### Text routines (Google Benchmark)\n\n"
                    + format_bench_table(programs.format_bench))

    machine = (f"{os.cpu_count()} CPUs ({cpu_model()}), Linux {platform.release()}, "
               f"nginx from Debian with sendfile, files and targets on a tmpfs")
    report = (f"Medians of {args.repeat} interleaved runs per case (and the best run, for a view "
              f"less disturbed by other load), on {machine}. "
              f"CPU is user + system time of the process (for zorvan-update also the server's); "
              f"peak RSS is the largest resident set of the process.\n\n"
              + "\n\n".join(sections) + "\n")
    print()
    print(report)
    if args.results:
        pathlib.Path(args.results).write_text(
            "# Benchmark results\n\nThe last run on this machine, made with:\n\n"
            f"    {args.command}\n\n" + f"on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"
            + (f", tree at {args.revision}" if args.revision else "") + ". "
            + report)


def goals(single, many, held, starters):
    """The bar each figure is held to, from the medians of this run."""
    def med(label, name, field):
        runs = single.get((label, name))
        return median(runs, field) if runs else None

    lines = []

    def goal(text, value, reference, limit):
        if value is None or not reference:
            lines.append(f"- {text}: not measured (not built)")
            return
        verdict = "met" if value / reference <= limit else "NOT met"
        lines.append(f"- {text}: {value / reference:.3f}x (goal at most {limit:.2f}x) {verdict}")

    big = BIG
    curl, get = CURL_FILE, QUENLO_GET
    goal("quenlo-get 256 MiB wall / curl", med(big, get, "wall"), med(big, curl, "wall"), 1.0)
    goal("quenlo-get 256 MiB CPU / curl", med(big, get, "cpu"), med(big, curl, "cpu"), 1.0)
    for field in ("wall", "cpu"):
        goal(f"HTTPDownloadAsync host 256 MiB {field} / quenlo-get",
             med(big, ASYNC_HOST, field), med(big, get, field), 1.05)
    goal("zorvan-update 256 MiB wall / curl", med(big, UPDATE, "wall"),
         med(big, curl, "wall"), 1.5)
    jobs = jobs_name(starters)
    goal(f"{jobs}: wall / {CURL_MANY}", median(many[jobs], "wall") if jobs in many else None,
         median(many[CURL_MANY], "wall"), 1.2)
    if held:
        beyond = float(held["per_job_kib"]) - BUFFER_KIB
        verdict = "met" if beyond < 256 else "NOT met"
        lines.append(f"- resident memory per running job beyond its {BUFFER_KIB} KiB buffer: "
                     f"{beyond:.1f} KiB (goal under 256 KiB) {verdict}")
    return "\n".join(lines)


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


if __name__ == "__main__":
    main()
