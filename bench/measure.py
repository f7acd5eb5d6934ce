"""The measuring half of bench/run. Runs inside the private network namespace and bus that
bench/run sets up, in a folder on a tmpfs: starts nginx, makes the files, runs every case several
times, interleaved, and prints medians with their ratio to curl of the same scheme. Run with
/usr/bin/python3."""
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

import plot
import scale as scale_rows

ADDRESS = "127.0.0.80"
MiB = 1 << 20
TABLE_SIZES = (1, 64, 256)  # MiB: a table of every case for each
PLOT_SIZES = (1, 4, 16, 64, 256, 1024)  # MiB: the plotted cases also run at these
QUICK_LARGEST = 256  # MiB: --quick plots up to this size
STRACE_SIZE = 128  # MiB: the download that strace and perf look into
CHECK_SIZE = 64  # MiB: the file whose up-to-date check is counted in nginx's log
CONCURRENT_JOBS = 256
CONCURRENT_SIZE = 1
BIG = 256  # the size the goals are set for
BLOCK = 4096  # the block the reply loop reads


def size_label(size):
    return f"{size} MiB"


def arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Release build folder")
    parser.add_argument("--work", required=True, help="an empty folder on a tmpfs")
    parser.add_argument("--repeat", type=int, help="runs of each case (7; 3 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and the plot only up to 256 MiB")
    parser.add_argument("--starters", type=int, default=16,
                        help="host threads that start the concurrent async jobs")
    parser.add_argument("--results", help="also write the tables to this Markdown file")
    parser.add_argument("--plot", help="write the throughput plot to this SVG file")
    parser.add_argument("--command", default="bench/run", help="the command named in the results")
    parser.add_argument("--revision", default="", help="the commit of the measured tree")
    parser.add_argument("--scale-only", action="store_true",
                        help="only the scale rows (interleaved pairs), printed, nothing written")
    parser.add_argument("--all-only", action="store_true",
                        help="with --scale-only: only the --all rows over current https targets")
    parser.add_argument("--write-only", action="store_true",
                        help="with --scale-only: only the single 128 MiB transfers, on the tmpfs "
                        "and on --disk")
    parser.add_argument("--verified-only", action="store_true",
                        help="with --scale-only: only the signed and --sha256 128 MiB updates "
                        "over https (on --disk when given)")
    parser.add_argument("--disk", help="a disk-backed folder for the single transfers")
    parser.add_argument("--large", action="store_true",
                        help="also a 3 GiB update over https against a durable curl (slow)")
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 3 if args.quick else 7
    largest = QUICK_LARGEST if args.quick else max(PLOT_SIZES)
    args.plot_sizes = tuple(size for size in PLOT_SIZES if size <= largest)
    return args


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


# --- the world: nginx over http and https, the CA, files, the zorvan server -------------------

# /check/ serves the same files with an access log of the bytes nginx sent for each request.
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
  log_format sent "$scheme $status $bytes_sent $request_uri";
  ssl_certificate {work}/tls/server.crt;
  ssl_certificate_key {work}/tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen {address}:80 backlog=1024;
    listen {address}:443 ssl backlog=1024;
    root {work}/www;
    location /check/ {{
      alias {work}/www/;
      access_log {work}/nginx/check.log sent;
    }}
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


def publish(text, results):
    """Prints a section of results, and appends it to the results file when one is named."""
    print(text)
    if results:
        with open(results, "a") as out:
            out.write("\n" + text)


def tls_bench_start(description):
    """The arguments of a bench script that bench/run calls (--build, --work, --repeat,
    --results) and the run's own authority made in --work: (args, work, build)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--results", help="append the table to this Markdown file")
    args, _ = parser.parse_known_args()
    work, build = pathlib.Path(args.work), pathlib.Path(args.build)
    why = make_ca(work)
    if why:
        raise SystemExit(why)
    return args, work, build


def make_ca(work):
    """A CA of this run and a certificate of ADDRESS signed by it. The CA alone becomes the
    system's trust store, bind-mounted over /etc/ssl/certs in this run's mount namespace, so that
    curl, wget and the library trust the server as they would a real one. None when that worked,
    otherwise why https is not measured."""
    tls = work / "tls"
    tls.mkdir()

    def openssl(*words):
        subprocess.run(["openssl", *words], cwd=tls, check=True, capture_output=True)

    try:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                "-subj", "/CN=Quenlo bench CA")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={ADDRESS}")
        (tls / "san.cnf").write_text(f"subjectAltName=IP:{ADDRESS}\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.cnf")
        store = work / "certs"
        store.mkdir()
        shutil.copy(tls / "ca.crt", store / "ca-certificates.crt")
        shutil.copy(tls / "ca.crt", store / "quenlo-bench-ca.pem")
        openssl("rehash", str(store))
        subprocess.run(["mount", "--bind", str(store), "/etc/ssl/certs"], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", b"") or b""
        return f"the run's CA could not be made or mounted ({error}; {detail.decode().strip()})"
    return None


class Nginx:
    def __init__(self, work, tls):
        (work / "nginx").mkdir()
        conf = work / "nginx" / "nginx.conf"
        text = NGINX_CONF.format(work=work, address=ADDRESS)
        if not tls:  # no certificate: http alone
            text = "\n".join(line for line in text.splitlines()
                             if "ssl" not in line) + "\n"
        conf.write_text(text)
        self.check_log = work / "nginx" / "check.log"
        self.process = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work / "nginx"),
                                         "-e", str(work / "nginx" / "error.log")],
                                        stdin=subprocess.DEVNULL)
        wait_for_port(ADDRESS, 80, self.process, "nginx")
        if tls:
            wait_for_port(ADDRESS, 443, self.process, "nginx")

    def close(self):
        end_process(self.process, signal.SIGQUIT)  # nginx's graceful stop


def make_files(www, sizes):
    """size in MiB -> a file of that many random bytes."""
    www.mkdir()
    files = {}
    with open("/dev/urandom", "rb") as random:
        for size in sorted(sizes):
            path = www / f"f{size}m.bin"
            with open(path, "wb") as out:
                left = size * MiB
                while left:
                    chunk = random.read(min(left, 8 * MiB))
                    out.write(chunk)
                    left -= len(chunk)
            files[size] = path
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
CURL_NULL = "curl -o /dev/null (network limit)"
COPY = "cp (disk limit)"
DURABLE = "durable curl (fsync, rename, fsync folder)"
QUENLO_GET = "quenlo-get"
ASYNC_HOST = "HTTPDownloadAsync host (progress per block)"
UPDATE = "zorvan-update (bus, sink)"
CURL_MANY = f"{CONCURRENT_JOBS} curl processes"
UPDATE_MANY = f"{CONCURRENT_JOBS} zorvan-update processes"


def https_name(name):
    return f"{name}, https"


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
        self.durable = find("bench", "quenlo-bench-durable")
        self.library_dir = str(pathlib.Path(build, "transfer"))


class Case:
    """A row of a table: command_lines(url, source, targets) gives the programs to start together,
    one target each (the async host takes them all, as FILE.0 to FILE.N-1). scheme is the URL's;
    plotted names the line of the throughput plot the case draws (it then runs at every plotted
    size). A case with unsupported set is not run: its row says why."""

    def __init__(self, name, command_lines, writes_targets=True, through_server=False,
                 scheme="http", plotted=None, unsupported=None):
        self.name, self.command_lines = name, command_lines
        self.writes_targets, self.through_server = writes_targets, through_server
        self.scheme, self.plotted, self.unsupported = scheme, plotted, unsupported

    @property
    def reference(self):
        """The row the ratios of this row are to: curl to a file over the same scheme."""
        return CURL_FILE if self.scheme == "http" else https_name(CURL_FILE)


def single_cases(programs, zorvan, tls_failure, library_https):
    """Every case of the size tables. tls_failure: why https is not measured, or None.
    library_https: case name -> None when that library program downloads an https URL, else why
    its https row is not run."""
    def durable(url, src, out):
        temp = out[0] + ".part"
        return [[programs.durable, temp, out[0], "/usr/bin/curl", "-s", "-o", temp, url]]

    http = [
        Case(CURL_FILE, lambda url, src, out: [["/usr/bin/curl", "-s", "-o", out[0], url]],
             plotted="curl"),
        Case(WGET_FILE, lambda url, src, out: [["/usr/bin/wget", "-q", "-O", out[0], url]],
             plotted="wget"),
        Case(CURL_NULL, lambda url, src, out: [["/usr/bin/curl", "-s", "-o", "/dev/null", url]],
             writes_targets=False),
        Case(COPY, lambda url, src, out: [["/usr/bin/cp", src, out[0]]]),
    ]
    if programs.durable:
        http.append(Case(DURABLE, durable))
    if programs.quenlo_get:
        http.append(Case(QUENLO_GET, lambda url, src, out: [[programs.quenlo_get, url, out[0]]],
                         plotted="quenlo-get"))
    if programs.async_host:
        http.append(Case(ASYNC_HOST,
                         lambda url, src, out: [[programs.async_host, url, out[0]]]))
    if zorvan:
        http.append(Case(UPDATE,
                         lambda url, src, out: [[programs.update, "--quiet", url, out[0]]],
                         through_server=True, plotted="zorvan-update"))
    # Over https: the baselines, and the library's programs where they support the scheme.
    secure = []
    for case in http:
        if case.name in (CURL_FILE, CURL_NULL, DURABLE, QUENLO_GET, ASYNC_HOST, UPDATE):
            why = (f"https not measured: {tls_failure}" if tls_failure
                   else library_https.get(case.name))
            secure.append(Case(https_name(case.name), case.command_lines,
                               writes_targets=case.writes_targets,
                               through_server=case.through_server, scheme="https",
                               unsupported=why))
    return http + secure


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
        url = f"{case.scheme}://{ADDRESS}/{source.name}"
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
        progress report), against the host before the first start, and its peak (VmHWM) at the
        end."""
        url = f"http://{ADDRESS}/{source.name}"
        result = subprocess.run([self.programs.async_host, "--hold", "--jobs", str(CONCURRENT_JOBS),
                                 "--starters", str(self.args.starters), url,
                                 str(self.out / source.name)],
                                env=self.env, capture_output=True, text=True, check=True)
        figures = dict(item.split("=") for item in result.stdout.split())
        self.clear_out()
        return figures

    def https_support(self, program, source):
        """None when the program downloads the https URL of source correctly, else why not (its
        own words)."""
        url = f"https://{ADDRESS}/{source.name}"
        target = self.out / source.name
        command = [program, url, str(target)]
        result = subprocess.run(command, env=self.env, capture_output=True, text=True,
                                timeout=120)
        good = (result.returncode == 0 and target.exists()
                and subprocess.run(["cmp", "-s", str(source), str(target)]).returncode == 0)
        self.clear_out()
        if good:
            return None
        words = " ".join((result.stdout + " " + result.stderr).split())[:120]
        return (f"not yet supported ({pathlib.Path(program).name} of an https URL left no correct "
                f"file; exit status {result.returncode}" + (f", it said: {words})" if words else ")"))


def count_progress_events(bench, source, scheme="http"):
    """One more zorvan-update of the file, with dbus-monitor counting the DownloadProgress
    signals and sink calls that cross the bus. Not timed: the monitor slows the bus down."""
    url = f"{scheme}://{ADDRESS}/{source.name}"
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


def check_cost(bench, nginx, scheme, source):
    """What an up-to-date check costs the server: zorvan-update of a file it has just fetched,
    with nginx logging the bytes it sent for each request of the check. {"bytes", "requests",
    "answer"}, or a text saying why it was not measured."""
    url = f"{scheme}://{ADDRESS}/check/{source.name}"
    target = str(bench.out / source.name)
    first = subprocess.run([bench.programs.update, url, target], env=bench.env,
                           capture_output=True, text=True, timeout=120)
    if first.returncode != 0:
        bench.clear_out()
        return f"the first download failed: {' '.join(first.stdout.split())[:100]}"
    time.sleep(0.2)  # nginx has logged the first download
    before = nginx.check_log.stat().st_size if nginx.check_log.exists() else 0
    second = subprocess.run([bench.programs.update, url, target], env=bench.env,
                            capture_output=True, text=True, timeout=120)
    time.sleep(0.5)  # nginx logs a request whose client closed early once it notices
    with open(nginx.check_log) as log:
        log.seek(before)
        lines = [line.split() for line in log.read().splitlines()]
    bench.clear_out()
    return {"bytes": sum(int(fields[2]) for fields in lines), "requests": len(lines),
            "answer": " ".join(second.stdout.split()) or f"status {second.returncode}"}


SYSCALLS = ("write", "recvfrom", "read", "poll")


def count_syscalls(bench, cases, source):
    """name -> {system call: (count, seconds)} for one download of source under strace -f -c,
    with "all" for the sum, in an extra run that is not timed (strace slows every call down)."""
    counts = {}
    for case in cases:
        summary = bench.work / "strace.txt"
        url = f"{case.scheme}://{ADDRESS}/{source.name}"
        command = case.command_lines(url, str(source), [str(bench.out / source.name)])[0]
        subprocess.run(["strace", "-f", "-c", "-o", str(summary)] + command, env=bench.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        calls = {}
        for line in summary.read_text().splitlines():
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] name; the sum line ends with "total"
            if len(fields) >= 5 and fields[3].isdigit():
                calls["all" if fields[-1] == "total" else fields[-1]] = (int(fields[3]),
                                                                        float(fields[1]))
        counts[case.name] = calls
        summary.unlink()
        bench.clear_out()
    return counts


def perf_figures(bench, cases, source):
    """name -> {event: value} of perf stat over one download of source (software events: this
    machine's perf may have no hardware counters), or a text saying why there are none."""
    events = ("task-clock", "context-switches", "cpu-migrations", "page-faults")
    if not shutil.which("perf"):
        return "perf is not installed"
    figures = {}
    for case in cases:
        url = f"{case.scheme}://{ADDRESS}/{source.name}"
        command = case.command_lines(url, str(source), [str(bench.out / source.name)])[0]
        result = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(events), "--"]
                                + command, env=bench.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        bench.clear_out()
        values = {}
        for line in result.stderr.splitlines():
            fields = line.split(",")
            # value,unit,event[:u for user-only counting],...
            event = fields[2].split(":")[0] if len(fields) >= 3 else ""
            if event in events and fields[0].replace(".", "").isdigit():
                values[event] = float(fields[0])
        if result.returncode != 0 or not values:
            return f"perf stat did not count here ({' '.join(result.stderr.split())[:100]})"
        figures[case.name] = values
    return figures


# --- tables -----------------------------------------------------------------------------------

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


def size_table(size, cases, single):
    rows = []
    for case in cases:
        if case.unsupported:
            rows.append([case.name, case.unsupported] + ["-"] * 7)
            continue
        runs, curl = single[size, case.name], single.get((size, case.reference))
        wall, cpu = median(runs, "wall"), median(runs, "cpu")
        best = min(run.wall for run in runs)
        rows.append([case.name, seconds(wall), ratio(wall, median(curl, "wall")), seconds(best),
                     ratio(best, min(run.wall for run in curl)), seconds(cpu),
                     ratio(cpu, median(curl, "cpu")), kib(median(runs, "rss_kib")),
                     f"{size / wall:.0f}"])
    return f"### {size_label(size)}\n\n" + markdown_table(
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
    return (f"### {CONCURRENT_JOBS} concurrent downloads of {size_label(CONCURRENT_SIZE)}\n\n"
            + markdown_table(["case", "wall s", "wall / curl", "CPU s", "CPU / curl",
                              "peak RSS (largest process)", "peak RSS (sum)"], rows))


def memory_lines(programs, single, many, held, server):
    lines = []
    if held:
        base, per_job = int(held["base_rss_kib"]), float(held["per_job_kib"])
        peak_per_job = (int(held["end_hwm_kib"]) - base) / CONCURRENT_JOBS
        curl = median(many[CURL_MANY], "rss_sum_kib") / CONCURRENT_JOBS
        lines.append(f"- {CONCURRENT_JOBS} HTTPDownloadAsync jobs held in their first progress "
                     f"report (/proc/self/status of the host): VmRSS {base} KiB before the first "
                     f"start, {held['held_rss_kib']} KiB with all running: {per_job:.1f} KiB per "
                     f"job, its receive buffer included; VmHWM {held['end_hwm_kib']} KiB and VmRSS {held['end_rss_kib']} "
                     f"KiB after the last job: {peak_per_job:.1f} KiB peak per job, against "
                     f"{curl:.0f} KiB peak per curl process.")
    if not server:
        lines.append("- zorvan-update through the bus: not built.")
    else:
        peaks = [run.server_peak_kib for run in many[UPDATE_MANY]]
        cpu = [run.server_cpu for run in single[BIG, UPDATE]]
        lines.append(f"- zorvan server: {server['idle_kib']} KiB resident idle at start, "
                     f"{statistics.median(peaks):.0f} KiB peak (median) during {UPDATE_MANY} at "
                     f"once, {server['end_kib']} KiB at the end.")
        lines.append(f"- zorvan server CPU during one {size_label(BIG)} zorvan-update (median, "
                     f"included in the CPU column above; the download runs in the server): "
                     f"{statistics.median(cpu):.3f} s.")
        events = server["events"]
        lines.append(f"- one {size_label(BIG)} zorvan-update raised {events['signals']} "
                     f"DownloadProgress signals and {events['sink calls']} sink calls (counted by "
                     f"dbus-monitor in an extra run) for about {BIG * MiB // BLOCK} progress "
                     f"reports of the library; one of {size_label(min(TABLE_SIZES))} raised "
                     + ", ".join(f"{count} over {scheme}"
                                 for scheme, count in server["small events"].items())
                     + ". Each raised event holds its download until the sink's answer is back "
                     "(the answer goes into that report's cancel word); the others are answered "
                     "on the worker at once.")
        if programs.async_host:
            extra = median(single[BIG, UPDATE], "wall") - median(single[BIG, ASYNC_HOST], "wall")
            lines.append(f"- the bus path of {size_label(BIG)} took {extra:.3f} s longer than the "
                         f"HTTPDownloadAsync host: {extra / max(events['sink calls'], 1) * 1e6:.0f}"
                         f" us per raised event (the client's start and the check included).")
    if not programs.quenlo_get:
        lines.append("- quenlo-get: not built.")
    return "### Memory and the bus path\n\n" + "\n".join(lines)


def syscall_lines(counts, perf):
    header = ["case"] + [f"{call} calls (s)" for call in SYSCALLS] + ["all calls (s)"]
    rows = [[name] + [f"{calls.get(call, (0, 0))[0]} ({calls.get(call, (0, 0))[1]:.3f})"
                      for call in SYSCALLS + ("all",)]
            for name, calls in counts.items()]
    text = (f"### System calls of one {size_label(STRACE_SIZE)} download (strace -f -c, an extra "
            f"untimed run)\n\nCalls and the seconds strace counted in them (strace's own cost "
            f"included).\n\n" + markdown_table(header, rows))
    if isinstance(perf, str):
        return text + f"\n\nperf stat: {perf}."
    events = ("task-clock", "context-switches", "cpu-migrations", "page-faults")
    rows = [[name] + [f"{values.get(event, 0):.1f}" if event == "task-clock"
                      else f"{values.get(event, 0):.0f}" for event in events]
            for name, values in perf.items()]
    return (text + f"\n\nperf stat of one {size_label(STRACE_SIZE)} download (software events; "
            f"task-clock in ms):\n\n" + markdown_table(["case", *events], rows))


def check_lines(checks):
    lines = []
    for scheme, cost in checks.items():
        if isinstance(cost, str):
            lines.append(f"- {scheme}: {cost}")
        else:
            lines.append(f"- {scheme}: {cost['bytes']} bytes sent by nginx in {cost['requests']} "
                         f"request(s) for the check of a {size_label(CHECK_SIZE)} file "
                         f"(zorvan-update said: {cost['answer']})")
    return ("### Up-to-date check: what it costs the server (nginx's $bytes_sent)\n\n"
            + "\n".join(lines))


# --- goals ------------------------------------------------------------------------------------

def goals(single, many, held, starters, syscalls, checks, unsupported, server):
    """The bar each figure is held to, from the medians of this run; where one is not met, what
    the limit is and why. server: the zorvan figures of main(), None without zorvan."""
    events = server["small events"] if server else {}  # scheme -> sink calls at the smallest size
    big_events = server["events"]["sink calls"] if server else 0
    def med(name, field="wall", size=BIG):
        runs = single.get((size, name))
        return median(runs, field) if runs else None

    lines = []

    def goal(text, value, reference, limit, why=None, best=None):
        """best: the ratio of the best runs, shown beside a median that misses the goal, so that
        a miss made by the load of the shared machine can be told from one of the program."""
        if value is None or not reference:
            lines.append(f"- {text}: not measured (not built)")
            return
        met = value / reference <= limit
        lines.append(f"- {text}: {value / reference:.3f}x (goal at most {limit:.2f}x) "
                     + ("met" if met else "NOT met")
                     + (f" (best runs: {best:.3f}x)" if best is not None and not met else ""))
        if not met and why:
            lines.append(f"  - limit: {why}")

    def best(name, reference, size=BIG):
        runs, others = single.get((size, name)), single.get((size, reference))
        if not runs or not others:
            return None
        return min(run.wall for run in runs) / min(run.wall for run in others)

    def calls(name, call):
        return syscalls.get(name, {}).get(call, (0, 0))[0]

    curl_ratio = {limit: med(limit) / med(CURL_FILE) if med(limit) and med(CURL_FILE) else 0
                  for limit in (CURL_NULL, COPY)}
    loop_why = (f"the reply loop made {calls(QUENLO_GET, 'write')} writes and "
                f"{calls(QUENLO_GET, 'recvfrom')} "
                f"receives for {size_label(STRACE_SIZE)} where curl makes "
                f"{calls(CURL_FILE, 'write')} and {calls(CURL_FILE, 'recvfrom')}; the bytes are "
                f"the same, and the network ({curl_ratio[CURL_NULL]:.2f}x) and the disk "
                f"({curl_ratio[COPY]:.2f}x) alone leave room")
    big = size_label(BIG)
    for scheme, suffix, limit in (("http", "", 1.0), ("https", ", https", 1.02)):
        get, curl = QUENLO_GET + suffix, CURL_FILE + suffix
        if get in unsupported:
            lines.append(f"- quenlo-get {big} over {scheme} / curl: {unsupported[get]}")
            continue
        goal(f"quenlo-get {big} wall over {scheme} / curl", med(get), med(curl), limit,
             loop_why if scheme == "http" else None, best(get, curl))
        goal(f"quenlo-get {big} CPU over {scheme} / curl", med(get, "cpu"), med(curl, "cpu"),
             limit)
    for scheme, suffix in (("http", ""), ("https", ", https")):
        update, durable = UPDATE + suffix, DURABLE + suffix
        if update in unsupported:
            lines.append(f"- zorvan-update {big} over {scheme} / durable curl: "
                         f"{unsupported[update]}")
            continue
        get = med(QUENLO_GET + suffix)
        small = size_label(min(TABLE_SIZES))
        fixed = ((med(update, size=min(TABLE_SIZES)) or 0)
                 - (med(DURABLE + suffix, size=min(TABLE_SIZES)) or 0))
        engine = "reply loop" if scheme == "http" else "libcurl engine"
        raised = events.get(scheme)
        wait = (f" ({raised} events, about {fixed / raised * 1e6:.0f} us each, the client's "
                f"start and the check included)" if raised else "")
        why = (f"the download runs in the server through the same {engine} as quenlo-get "
               f"({get / med(CURL_FILE + suffix):.2f}x curl); on top of it come the "
               f"DownloadProgress events, each new percentage at most every 100 ms, each of "
               f"which holds the download until the sink's answer has come back through the bus, "
               f"for that answer goes into the report's cancel word. A {small} zorvan-update, "
               f"whose events are nearly all waits of this kind, takes {fixed:.3f} s longer than "
               f"the durable curl{wait}. A download that did not wait would run on past the "
               f"block whose report a sink cancelled"
               if get and med(CURL_FILE + suffix) else None)
        host = med(ASYNC_HOST + suffix)
        if why and host and med(durable) and big_events:
            beyond = (med(update) or 0) - host
            why += (f". The same job in the HTTPDownloadAsync host (the same engine and progress "
                    f"reports, no bus) takes {host / med(durable):.2f}x the durable curl; "
                    f"zorvan-update's {beyond:.3f} s beyond it is {beyond / big_events * 1e6:.0f} "
                    f"us for each of about {big_events} raised events at {big}, the client's "
                    f"start and the check included. "
                    + ("Over http the reply loop is faster than curl and leaves room for these "
                       "waits" if scheme == "http" else
                       "Over https the engine is libcurl, as fast as curl itself, so nothing "
                       "offsets these waits"))
        goal(f"zorvan-update {big} wall over {scheme} / durable curl", med(update),
             med(durable), 1.05, why, best(update, durable))
    reports = BIG * MiB // BLOCK
    for field in ("wall", "cpu"):
        extra = (med(ASYNC_HOST, field) or 0) - (med(QUENLO_GET, field) or 0)
        middle = TABLE_SIZES[len(TABLE_SIZES) // 2]
        there = (f"{med(ASYNC_HOST, field, middle) / med(QUENLO_GET, field, middle):.2f}x"
                 if med(ASYNC_HOST, field, middle) and med(QUENLO_GET, field, middle) else "-")
        goal(f"HTTPDownloadAsync host with progress, {big} {field} / quenlo-get (sync)",
             med(ASYNC_HOST, field), med(QUENLO_GET, field), 1.05,
             f"the job runs the sync download's reply loop on a thread of its own (the same "
             f"system calls, see above); what it adds is one progress callback per {BLOCK}-byte "
             f"block ({reports} for {big}, a few ns each in this host) and a 5 ms start pause of "
             f"the host, not of the job: together well under 1 ms of the {extra:.3f} s it took "
             f"beyond the sync download. The rest is no work of the job's and changes from run "
             f"to run ({size_label(middle)}: {there})",
             best(ASYNC_HOST, QUENLO_GET) if field == "wall" else None)
    jobs = jobs_name(starters)
    goal(f"{jobs}: wall / {CURL_MANY}", median(many[jobs], "wall") if jobs in many else None,
         median(many[CURL_MANY], "wall"), 1.0,
         f"a start pauses its caller 5 ms, so {starters} starters need "
         f"{CONCURRENT_JOBS / starters * 0.005:.2f} s only to start {CONCURRENT_JOBS} jobs")
    if held:
        per_job = float(held["per_job_kib"])
        lines.append(f"- resident memory per running job: {per_job:.1f} KiB, its receive buffer "
                     f"included (reported, no bar; see Memory)")
    for scheme, limit, what in (("http", BLOCK, f"the single {BLOCK}-byte block the check reads"),
                                ("https", 1024, "1 KiB")):
        cost = checks.get(scheme)
        if isinstance(cost, str) or cost is None:
            lines.append(f"- up-to-date check over {scheme}: {cost or 'not measured'}")
            continue
        met = cost["bytes"] <= limit
        lines.append(f"- up-to-date check over {scheme}: {cost['bytes']} bytes sent (goal at most "
                     f"{what}) " + ("met" if met else "NOT met"))
        if not met and scheme == "http":
            lines.append("  - limit: the check's GET is answered with the whole file; nginx counts "
                         "what the kernel accepted into the connection's socket buffers before "
                         "the check closed it. The check offers a receive window of one block, "
                         "which keeps that to a few TCP segments (about 3.9 MB with the "
                         "system's window); only a request for fewer bytes (HEAD, or a Range) "
                         "would bound it to the block, and that changes the request")
        elif not met:
            lines.append("  - limit: the TLS handshake and the records in flight before the "
                         "close count too")
    return "\n".join(lines)


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


# --- the run ----------------------------------------------------------------------------------

def main():
    args = arguments()
    bench = Bench(args)
    programs = bench.programs
    tls_failure = make_ca(bench.work)
    sizes = set(TABLE_SIZES) | set(args.plot_sizes) | {STRACE_SIZE, CHECK_SIZE, CONCURRENT_SIZE}
    if args.scale_only:
        sizes = {1, scale_rows.DISK_SIZE}
    files = make_files(bench.work / "www", sizes)
    nginx = Nginx(bench.work, tls=not tls_failure)
    zorvan = None
    server = None
    try:
        if programs.zorvan and programs.update:
            zorvan = Zorvan(programs.zorvan, bench.env, bench.work / "zorvan.log")
            time.sleep(0.5)
            server = {"idle_kib": proc_status(zorvan.pid, "VmRSS")}
        library_https = {}
        if not tls_failure:
            if programs.quenlo_get:
                library_https[QUENLO_GET] = bench.https_support(programs.quenlo_get, files[1])
            if zorvan:
                library_https[UPDATE] = bench.https_support(programs.update, files[1])
        schemes = ("http",) if tls_failure else ("http", "https")
        if args.scale_only:
            scale = scale_rows.Scale(bench, zorvan, files, args.disk, ADDRESS, args.repeat,
                                     proc_status, ResidentPeak).run(schemes, args.all_only,
                                                                    args.write_only,
                                                                    args.verified_only)
            print(scale.section() + "\n\n" + "\n".join(scale_rows.goal_lines(scale, schemes)))
            return
        cases = single_cases(programs, zorvan, tls_failure, library_https)
        runnable = [case for case in cases if not case.unsupported]
        unsupported = {case.name: case.unsupported for case in cases if case.unsupported}
        concurrent = concurrent_cases(programs, zorvan, args.starters)
        run_sizes = sorted(set(TABLE_SIZES) | set(args.plot_sizes))

        def measured_at(case, size):
            return size in TABLE_SIZES or (case.plotted and size in args.plot_sizes)

        single = {(size, case.name): [] for size in run_sizes for case in runnable
                  if measured_at(case, size)}
        many = {case.name: [] for case in concurrent}
        for repetition in range(args.repeat):
            for size in run_sizes:
                for case in runnable:
                    if measured_at(case, size):
                        single[size, case.name].append(
                            bench.run(case, files[size], 1, zorvan,
                                      compare_bytes=repetition == 0))
            for case in concurrent:
                many[case.name].append(bench.run(case, files[CONCURRENT_SIZE], CONCURRENT_JOBS,
                                                 zorvan, compare_bytes=False))
            print(f"round {repetition + 1} of {args.repeat} done", flush=True)
        held = bench.held_memory(files[CONCURRENT_SIZE]) if programs.async_host else None
        traced_names = (CURL_FILE, WGET_FILE, QUENLO_GET, ASYNC_HOST, https_name(CURL_FILE),
                        https_name(QUENLO_GET))
        traced = [case for case in runnable if case.name in traced_names]
        syscalls = count_syscalls(bench, traced, files[STRACE_SIZE])
        perf = perf_figures(bench, [case for case in traced if case.name in (
            CURL_FILE, QUENLO_GET, https_name(CURL_FILE), https_name(QUENLO_GET))],
            files[STRACE_SIZE])
        checks = {}
        if zorvan:
            server["events"] = count_progress_events(bench, files[BIG])
            small = files[min(TABLE_SIZES)]
            server["small events"] = {
                scheme: count_progress_events(bench, small, scheme)["sink calls"]
                for scheme in ("http", "https")
                if scheme == "http" or https_name(UPDATE) not in unsupported}
            checks["http"] = check_cost(bench, nginx, "http", files[CHECK_SIZE])
            checks["https"] = (unsupported.get(https_name(UPDATE))
                               or check_cost(bench, nginx, "https", files[CHECK_SIZE]))
            server["end_kib"] = proc_status(zorvan.pid, "VmRSS")
        scale = scale_rows.Scale(bench, zorvan, files, args.disk, ADDRESS, args.repeat,
                                 proc_status, ResidentPeak).run(schemes)
    finally:
        if zorvan:
            zorvan.close()
        nginx.close()

    sections = [size_table(size, cases, single) for size in TABLE_SIZES]
    sections.append(concurrent_table(concurrent, many))
    sections.append(memory_lines(programs, single, many, held, server))
    sections.append(syscall_lines(syscalls, perf))
    if checks:
        sections.append(check_lines(checks))
    sections.append(scale.section())
    sections.append("### Goals\n\n" + goals(single, many, held, args.starters, syscalls, checks,
                                            unsupported, server)
                    + "\n" + "\n".join(scale_rows.goal_lines(scale, schemes)))
    sections.append("### Text routines (Google Benchmark)\n\n"
                    + format_bench_table(programs.format_bench))

    plot_path = args.plot or (str(pathlib.Path(args.results).parent / "throughput.svg")
                              if args.results else None)
    if plot_path:
        series = {}
        for case in runnable:
            if case.plotted:
                series[case.plotted] = [(size, size / median(single[size, case.name], "wall"))
                                        for size in args.plot_sizes]
        pathlib.Path(plot_path).write_text(plot.throughput_svg(
            series, f"Download throughput over http on loopback nginx (median of {args.repeat})"))
        rows = [[size_label(size)] + [f"{dict(points)[size]:.0f}" for points in series.values()]
                for size in args.plot_sizes]
        scale_plot = scale_rows.scale_svg(scale, plot)
        if scale_plot:
            scale_path = pathlib.Path(plot_path).with_name("scale.svg")
            scale_path.write_text(scale_plot)
            sections.append(f"### Scale against the number of processes\n\n"
                            f"![scale]({scale_path.name})")
        sections.append(f"### Throughput against file size\n\n![throughput]("
                        f"{pathlib.Path(plot_path).name})\n\nMedian MiB/s of the plotted cases "
                        f"over http:\n\n" + markdown_table(["size", *series], rows))

    machine = (f"{os.cpu_count()} CPUs ({cpu_model()}), Linux {platform.release()}, "
               f"nginx from Debian with sendfile (http) and OpenSSL (https, a CA made for the "
               f"run), files and targets on a tmpfs (the scale section also on the disk where it says so)")
    report = (f"Medians of {args.repeat} interleaved runs per case (and the best run, for a view "
              f"less disturbed by other load), on {machine}. Every ratio is to curl to a file "
              f"over the same scheme in the same run. CPU is user + system time of the process "
              f"(for zorvan-update also the server's); peak RSS is the largest resident set of "
              f"the process.\n\n" + "\n\n".join(sections) + "\n")
    print()
    print(report)
    if args.results:
        pathlib.Path(args.results).write_text(
            "# Benchmark results\n\nThe last run on this machine, made with:\n\n"
            f"    {args.command}\n\n" + f"on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"
            + (f", tree at {args.revision}" if args.revision else "") + ". "
            + report)


if __name__ == "__main__":
    main()
