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
    """Wall time, CPU time (user + system) and peak resident memory of one or more processes."""

    def __init__(self, wall, cpu, rss_kib, statuses, rss_sum_kib=None):
        self.wall, self.cpu, self.rss_kib, self.statuses = wall, cpu, rss_kib, statuses
        self.rss_sum_kib = rss_sum_kib if rss_sum_kib is not None else rss_kib
        self.output = ""

    @property
    def ok(self):
        return all(status == 0 for status in self.statuses)


def measure(launcher, commands, env, log):
    """Starts every command at once and waits for all, through quenlo-bench-launch."""
    lines = "".join("\t".join(command) + "\n" for command in commands)
    result = subprocess.run([launcher, log], input=lines, env=env, capture_output=True,
                            text=True)
    figures = dict(item.split("=") for item in result.stdout.split())
    failed = int(figures["failed"])
    return Run(float(figures["wall"]), float(figures["cpu"]), int(figures["rss_max_kib"]),
               [1] * failed + [0] * (len(commands) - failed), int(figures["rss_sum_kib"]))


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


def single_cases(programs, zorvan):
    """name -> function(url, source, target) giving the command line of one download."""
    cases = {
        "curl -s -o FILE": lambda url, src, out: ["/usr/bin/curl", "-s", "-o", out, url],
        "wget -q -O FILE": lambda url, src, out: ["/usr/bin/wget", "-q", "-O", out, url],
        "curl -o /dev/null (network)": lambda url, src, out: ["/usr/bin/curl", "-s", "-o",
                                                              "/dev/null", url],
        "cp (disk)": lambda url, src, out: ["/usr/bin/cp", src, out],
    }
    if programs.quenlo_get:
        cases["quenlo-get"] = lambda url, src, out: [programs.quenlo_get, url, out]
    if programs.async_host:
        cases["HTTPDownloadAsync host"] = lambda url, src, out: [programs.async_host, url, out]
    if programs.update and zorvan:
        cases["zorvan-update (bus, sink)"] = lambda url, src, out: [programs.update, "--quiet",
                                                                    url, out]
    return cases


def writes_target(name):
    return "/dev/null" not in name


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
        self.notes = []

    def check(self, name, run, sources, targets):
        """A run counts only when every program succeeded and every target equals its source."""
        if not run.ok:
            raise SystemExit(f"{name}: exit status {run.statuses[:8]}; see {self.log}")
        for source, target in zip(sources, targets):
            if target and os.path.getsize(target) != os.path.getsize(source):
                raise SystemExit(f"{name}: {target} has {os.path.getsize(target)} bytes, "
                                 f"expected {os.path.getsize(source)}")

    def measure(self, commands):
        return measure(self.programs.launcher, commands, self.env, self.log)

    def clear_out(self):
        shutil.rmtree(self.out)
        self.out.mkdir()

    def run_single(self, name, command_of, label, source, zorvan, first):
        url = f"http://{ADDRESS}/{source.name}"
        target = str(self.out / source.name)
        server_cpu = proc_cpu(zorvan.pid) if zorvan and "zorvan" in name else None
        run = self.measure([command_of(url, str(source), target)])
        if server_cpu is not None:
            run.server_cpu = proc_cpu(zorvan.pid) - server_cpu
            run.cpu += run.server_cpu
        self.check(name, run, [source], [target if writes_target(name) else None])
        if first and writes_target(name):
            if subprocess.run(["cmp", "-s", str(source), target]).returncode != 0:
                raise SystemExit(f"{name}: {target} differs from {source}")
        self.clear_out()
        return run

    def run_concurrent(self, name, source, zorvan):
        url = f"http://{ADDRESS}/{source.name}"
        targets = [str(self.out / f"{source.name}.{i}") for i in range(CONCURRENT_JOBS)]
        peak = None
        server_cpu = None
        if name.startswith("256 curl"):
            commands = [["/usr/bin/curl", "-s", "-o", t, url] for t in targets]
        elif name.startswith("256 wget"):
            commands = [["/usr/bin/wget", "-q", "-O", t, url] for t in targets]
        elif name.startswith("256 zorvan-update"):
            commands = [[self.programs.update, "--quiet", url, t] for t in targets]
            server_cpu = proc_cpu(zorvan.pid)
            peak = ResidentPeak(zorvan.pid)
        else:
            starters = 1 if "1 starter" in name else self.args.starters
            commands = [[self.programs.async_host, "--jobs", str(CONCURRENT_JOBS), "--starters",
                         str(starters), url, str(self.out / source.name)]]
        run = self.measure(commands)
        if peak:
            run.server_peak_kib = peak.close()
            run.server_cpu = proc_cpu(zorvan.pid) - server_cpu
            run.cpu += run.server_cpu
        self.check(name, run, [source] * CONCURRENT_JOBS, targets)
        self.clear_out()
        return run

    def held_memory(self, source):
        """Resident memory of the host while all 256 jobs are under way (each in its first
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


def main():
    args = arguments()
    bench = Bench(args)
    programs = bench.programs
    work = bench.work
    files = make_files(work / "www")
    nginx = Nginx(work)
    zorvan = None
    try:
        if programs.zorvan and programs.update:
            zorvan = Zorvan(programs.zorvan, bench.env, work / "zorvan.log")
            time.sleep(0.5)
            zorvan_idle_kib = proc_status(zorvan.pid, "VmRSS")
        cases = single_cases(programs, zorvan)
        concurrent = ["256 curl processes", "256 wget processes"]
        if programs.async_host:
            concurrent += [f"256 HTTPDownloadAsync jobs, {args.starters} starters",
                           "256 HTTPDownloadAsync jobs, 1 starter"]
        if zorvan:
            concurrent.append("256 zorvan-update processes")

        single = {(label, name): [] for label in SIZES for name in cases}
        many = {name: [] for name in concurrent}
        for repetition in range(args.repeat):
            for label, source in files.items():
                for name, command_of in cases.items():
                    single[label, name].append(
                        bench.run_single(name, command_of, label, source, zorvan, repetition == 0))
            for name in concurrent:
                many[name].append(bench.run_concurrent(name, files[CONCURRENT_SIZE], zorvan))
            print(f"round {repetition + 1} of {args.repeat} done", flush=True)
        held = bench.held_memory(files[CONCURRENT_SIZE]) if programs.async_host else None
        events = count_progress_events(bench, files["256 MiB"]) if zorvan else None
        zorvan_after_kib = proc_status(zorvan.pid, "VmRSS") if zorvan else None
    finally:
        if zorvan:
            zorvan.close()
        nginx.close()

    sections = []
    for label in SIZES:
        curl = single[label, "curl -s -o FILE"]
        rows = []
        for name in cases:
            runs = single[label, name]
            wall, cpu = median(runs, "wall"), median(runs, "cpu")
            rows.append([name, seconds(wall), ratio(wall, median(curl, "wall")), seconds(cpu),
                         ratio(cpu, median(curl, "cpu")), kib(median(runs, "rss_kib")),
                         f"{SIZES[label] / MiB / wall:.0f}"])
        sections.append(f"### {label}\n\n" + markdown_table(
            ["case", "wall s", "wall / curl", "CPU s", "CPU / curl", "peak RSS", "MiB/s"], rows))
    rows = []
    curl = many["256 curl processes"]
    for name in concurrent:
        runs = many[name]
        wall, cpu = median(runs, "wall"), median(runs, "cpu")
        rows.append([name, seconds(wall), ratio(wall, median(curl, "wall")), seconds(cpu),
                     ratio(cpu, median(curl, "cpu")), kib(median(runs, "rss_kib")),
                     kib(median(runs, "rss_sum_kib"))])
    sections.append(f"### {CONCURRENT_JOBS} concurrent downloads of {CONCURRENT_SIZE}\n\n"
                    + markdown_table(["case", "wall s", "wall / curl", "CPU s", "CPU / curl",
                                      "peak RSS (largest process)", "peak RSS (sum)"], rows))
    memory = []
    if held:
        per_job = float(held["per_job_kib"])
        memory.append(f"- {CONCURRENT_JOBS} HTTPDownloadAsync jobs held in their first progress "
                      f"report: host {held['base_rss_kib']} KiB before the first start, "
                      f"{held['held_rss_kib']} KiB with all running: {per_job:.1f} KiB per job, "
                      f"{per_job - BUFFER_KIB:.1f} KiB beyond the {BUFFER_KIB} KiB receive buffer.")
    if zorvan:
        peaks = [run.server_peak_kib for run in many["256 zorvan-update processes"]]
        cpu = [run.server_cpu for run in single["256 MiB", "zorvan-update (bus, sink)"]]
        memory.append(f"- zorvan server: {zorvan_idle_kib} KiB resident idle at start, "
                      f"{statistics.median(peaks):.0f} KiB peak (median) during "
                      f"{CONCURRENT_JOBS} concurrent zorvan-update runs, {zorvan_after_kib} KiB "
                      f"at the end.")
        memory.append(f"- zorvan server CPU during one 256 MiB zorvan-update (median, included "
                      f"in the CPU column above): {statistics.median(cpu):.3f} s.")
        count = events["sink calls"]
        extra = (median(single["256 MiB", "zorvan-update (bus, sink)"], "wall")
                 - median(single["256 MiB", "HTTPDownloadAsync host"], "wall"))
        memory.append(f"- events of one 256 MiB zorvan-update (counted by dbus-monitor in an "
                      f"extra run): {events['signals']} DownloadProgress signals and {count} sink "
                      f"calls; the bus path costs {extra:.3f} s more than the HTTPDownloadAsync "
                      f"host" + (f", {extra / count * 1e6:.0f} us per event." if count else "."))
    else:
        memory.append("- zorvan-update through the bus: not built.")
    if not programs.quenlo_get:
        memory.append("- quenlo-get: not built.")
    sections.append("### Memory and the bus path\n\n" + "\n".join(memory))
    sections.append("### Goals\n\n" + goals(single, many, held, args.starters))
    sections.append("### Text routines (Google Benchmark)\n\n"
                    + format_bench_table(programs.format_bench))

    machine = (f"{os.cpu_count()} CPUs ({cpu_model()}), Linux {platform.release()}, "
               f"nginx from Debian with sendfile, files and targets on a tmpfs")
    report = (f"Medians of {args.repeat} interleaved runs per case, on {machine}. "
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
        lines.append(f"- {text}: {value / reference:.2f}x (goal at most {limit:.2f}x) {verdict}")

    big = "256 MiB"
    curl, get = "curl -s -o FILE", "quenlo-get"
    goal("quenlo-get 256 MiB wall / curl", med(big, get, "wall"), med(big, curl, "wall"), 1.0)
    goal("quenlo-get 256 MiB CPU / curl", med(big, get, "cpu"), med(big, curl, "cpu"), 1.0)
    for field in ("wall", "cpu"):
        goal(f"HTTPDownloadAsync host 256 MiB {field} / quenlo-get",
             med(big, "HTTPDownloadAsync host", field), med(big, get, field), 1.05)
    goal("zorvan-update 256 MiB wall / curl", med(big, "zorvan-update (bus, sink)", "wall"),
         med(big, curl, "wall"), 1.5)
    jobs = f"256 HTTPDownloadAsync jobs, {starters} starters"
    goal(f"{jobs}: wall / 256 curl processes",
         median(many[jobs], "wall") if jobs in many else None,
         median(many["256 curl processes"], "wall"), 1.2)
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
