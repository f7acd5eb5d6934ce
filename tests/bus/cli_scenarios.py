"""zorvan-update's whole command line against the real server, with nginx as the web server (its
access log shows what was asked for): --check, --json, --all with a configuration file, SHA-256
pins and minisign keys. Run through scenarios.py, which finds these by name."""
import json
import os
import re
import shlex
import socket
import subprocess
import time

import bus_harness as h
import scenarios as s
from bus_harness import check
from scenarios import update

PASSWORD = "pa55-w0rd"


class Nginx:
    """nginx serving the run's www folder on port 80 of address, again under /slow/ at 512 KiB/s,
    and under /auth/ behind Basic authentication (user "someone", PASSWORD); every request is a
    line of access.log. With tls (a certificate for address and its key) the same over https on
    port 443."""

    def __init__(self, run, address, tls=None):
        www = self.prepare(run, address, "nginx")
        secure = "" if tls is None else (f"listen {address}:443 ssl;\n    ssl_certificate "
                                         f"{tls[0]};\n    ssl_certificate_key {tls[1]};\n    ")
        config = self.configure(f"""  log_format probe '$request_method $uri $status';
  server {{
    listen {address}:80;
    {secure}access_log {self.log} probe;
    root {www};
    location /slow/ {{
      limit_rate 512k;
      alias {www}/;
    }}
    location /auth/ {{
      auth_basic "UempxItueh";  # the realm whose challenge the transfer library answers
      auth_basic_user_file {self.folder}/htpasswd;
      alias {www}/;
    }}
  }}
""")
        self.start(run, config, 80)

    def prepare(self, run, address, folder):
        """Its folder, log and password file; returns the folder it serves."""
        self.folder = run.path(folder)
        self.folder.mkdir()
        self.address = address
        self.log = self.folder / "access.log"
        (self.folder / "htpasswd").write_text("someone:{PLAIN}%s\n" % PASSWORD)
        return run.path("www")

    def configure(self, http):
        """nginx.conf in the folder, with these lines in its http block."""
        config = self.folder / "nginx.conf"
        # The namespace maps only root: the worker stays root, so that nginx chowns nothing.
        config.write_text(f"""daemon off;
master_process off;
worker_processes 1;
user root root;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {self.folder};
  proxy_temp_path {self.folder};
  fastcgi_temp_path {self.folder};
  uwsgi_temp_path {self.folder};
  scgi_temp_path {self.folder};
{http}}}
""")
        return config

    def start(self, run, config, port):
        """Runs nginx with this configuration until address:port answers."""
        self.process = run.start(["/usr/sbin/nginx", "-p", str(self.folder), "-c", str(config)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        h.wait_until(lambda: self.process.poll() is not None or self._answers(port), "nginx starting")
        check(self.process.poll() is None, "nginx ended at start")

    def _answers(self, port):
        try:
            socket.create_connection((self.address, port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self, name):
        return "http://%s/%s" % (self.address, name)

    def secure_url(self, name):
        return "https://%s/%s" % (self.address, name)

    def requests(self):
        """The requests so far, as "METHOD /uri status". nginx logs a request once it has ended
        on its side, a moment after the client has its answer."""
        time.sleep(0.2)
        return self.log.read_text().splitlines() if self.log.exists() else []


def outcome(done):
    return "%d, stdout %r, stderr %r" % (done.returncode, done.stdout, done.stderr)


def current_target(run, name, source):
    """A local copy of the served file with its time: what an earlier update left."""
    path = run.path("app", name)
    path.write_bytes(source.read_bytes())
    os.utime(path, (s.SERVED_TIME, s.SERVED_TIME))
    return path


SERVED_DATE = "2023-11-14T22:13:20Z"  # s.SERVED_TIME


def scenario_cli_check(run, args):
    """--check looks only: 0 current, 100 available (the target untouched, nothing fetched but
    the check), 1 failed with the check's reason."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 64 * 1024)
    current = current_target(run, "current.bin", s.served(run, "current.bin", 32 * 1024))
    old = s.old_target(run, "tool.bin")
    run.zorvan()
    cases = [
        # name, URL, local file, status, the text on stdout (0, 100) or stderr (1)
        ("current", web.url("current.bin"), current, 0, "%s is up to date" % current),
        ("available", web.url("tool.bin"), old, 100, "An update is available for %s" % old),
        ("missing", web.url("tool.bin"), run.path("app", "new.bin"), 100,
         "An update is available for %s" % run.path("app", "new.bin")),
        ("failed", web.url("none.bin"), run.path("app", "none.bin"), 1,
         "%s: the update check failed: " % run.path("app", "none.bin")),
    ]
    runs = 0
    for name, url, local, status, text in cases:
        runs += 1
        before = local.read_bytes() if local.exists() else None
        done = update(run, args, "--check", url, str(local))
        check(done.returncode == status and text in (done.stderr if status == 1 else done.stdout),
              "%s: %s" % (name, outcome(done)))
        check("up to date" not in done.stdout + done.stderr or name == "current",
              "%s said up to date: %s" % (name, outcome(done)))
        check((local.read_bytes() if local.exists() else None) == before,
              "%s: --check changed the target" % name)
    failed = update(run, args, "--check", web.url("none.bin"), str(run.path("app", "none.bin")))
    check("404" in failed.stderr, "the check's reason: %s" % failed.stderr)
    check(s.leftovers(run, {"tool.bin", "current.bin"}) == [],
          "files left: %s" % s.leftovers(run, {"tool.bin", "current.bin"}))
    # The check is one request (the transfer library's check is a GET whose body it leaves
    # unread); a download would be another.
    check(len(web.requests()) == runs + 1, "--check downloaded: %s" % web.requests())


def scenario_cli_json(run, args):
    """--json: one object per target and nothing else on standard output, for every result, and
    never the password or the user information of a URL."""
    web = Nginx(run, args.address)
    size = 96 * 1024
    s.served(run, "tool.bin", size)
    local = s.old_target(run, "tool.bin")
    password = run.path("home", "password")
    password.write_text(PASSWORD + "\n")
    wrong = run.path("home", "wrong")
    wrong.write_text("not-" + PASSWORD + "\n")
    run.zorvan()
    auth = ["--user", "someone", "--password-file", str(password)]
    url = web.url("auth/tool.bin")
    cases = [
        # name, arguments, status, the object's result, detail (a start), bytes, remote_date
        ("updated", auth + [url, str(local)], 0, "updated", "", size, SERVED_DATE),
        ("current", auth + [url, str(local)], 0, "current", "up to date", 0, SERVED_DATE),
        ("available", auth + ["--check", url, str(run.path("app", "new.bin"))], 100,
         "available", "", 0, SERVED_DATE),
        ("refused", ["--user", "someone", "--password-file", str(wrong), url, str(local)], 1,
         "failed", "the update check failed: ", 0, None),
        ("failed", auth + [web.url("auth/none.bin"), str(run.path("app", "none.bin"))], 1,
         "failed", "the update check failed: ", 0, None),
    ]
    for name, arguments, status, result, detail, received, remote_date in cases:
        done = update(run, args, "--json", *arguments)
        lines = done.stdout.splitlines()
        check(done.returncode == status and len(lines) == 1 and done.stdout.endswith("\n"),
              "%s: %s" % (name, outcome(done)))
        record = json.loads(lines[0])
        # A committed download also tells its bytes reused (a whole one: none); every object its
        # bytes fetched (a check: none).
        transferred = ["reused"] if result == "updated" else []
        check(sorted(record) == sorted(["url", "file", "result", "detail", "bytes", "fetched",
                                        "remote_date", "verified", "version", "serial",
                                        "sha256"] + transferred)
              and record["version"] is record["serial"] is record["sha256"] is None,
              "%s: fields %s" % (name, sorted(record)))
        check(not transferred or (record["fetched"] == received and record["reused"] == 0),
              "%s: fetched/reused %s" % (name, record))
        file = arguments[-1]
        check(record["url"] == arguments[-2] and record["file"] == file
              and record["result"] == result and record["detail"].startswith(detail)
              and record["bytes"] == received and record["remote_date"] == remote_date
              and record["verified"] is None, "%s: %s" % (name, record))
        check(PASSWORD not in done.stdout + done.stderr, "%s: the password shown" % name)
    check(s.h.digest(local) == s.h.digest(run.path("www", "tool.bin")), "not updated")
    # User information in a URL stays out of the object too.
    done = update(run, args, "--json", "--check",
                  "http://someone:%s@%s/tool.bin" % (PASSWORD, args.address), str(local))
    check(PASSWORD not in done.stdout + done.stderr and len(done.stdout.splitlines()) == 1
          and json.loads(done.stdout)["url"] == web.url("tool.bin"), outcome(done))


def write_config(path, targets):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join("[[target]]\n" + "".join('%s = "%s"\n' % item for item in target)
                            + "\n" for target in targets))
    return path


def scenario_cli_all(run, args):
    """--all: every target of the configuration file in turn, each with its line, the status the
    worst of theirs; a configuration that cannot be used stops the run before anything starts."""
    web = Nginx(run, args.address)
    current = current_target(run, "current.bin", s.served(run, "current.bin", 16 * 1024))
    source = s.served(run, "tool.bin", 80 * 1024)
    old = s.old_target(run, "tool.bin")
    missing = run.path("app", "none.bin")
    run.zorvan()
    config = write_config(run.path("home", "updates.toml"), [
        [("url", web.url("current.bin")), ("file", str(current))],
        [("url", web.url("tool.bin")), ("file", "~/../app/tool.bin")],
        [("url", web.url("none.bin")), ("file", str(missing))],
    ])
    done = update(run, args, "--all", "--config", str(config))
    check(done.returncode == 1 and "%s is up to date\n" % current in done.stdout
          and "Updated %s\n" % old in done.stdout
          and "%s: the update check failed: " % missing in done.stderr, outcome(done))
    check(s.h.digest(old) == s.h.digest(source), "the second target was not updated")
    # The same through the default file, as JSON: one object per target, in order.
    default = write_config(run.path("config", "zorvan", "updates.toml"),
                           [[("url", web.url("tool.bin")), ("file", str(old))],
                            [("url", web.url("none.bin")), ("file", str(missing))],
                            [("url", web.url("current.bin")), ("file", str(current))]])
    env = dict(run.env, XDG_CONFIG_HOME=str(default.parent.parent))
    done = subprocess.run([args.update, "--all", "--json"], env=env, capture_output=True,
                          text=True, timeout=h.DEADLINE * 3, stdin=subprocess.DEVNULL)
    results = [json.loads(line)["result"] for line in done.stdout.splitlines()]
    check(done.returncode == 1 and results == ["current", "failed", "current"], outcome(done))

    # Broken files: the good first target would be fetched if anything started.
    s.old_target(run, "tool.bin")
    asked = len(web.requests())
    good = '[[target]]\nurl = "%s"\nfile = "%s"\n' % (web.url("tool.bin"), old)
    for name, text, where in (
            ("unparsable", good + "[[target]\nurl = 1\n", ":4: "),
            ("no file", good + '\n[[target]]\nurl = "%s"\n' % web.url("none.bin"), ":5: "),
            ("unknown key", good + 'password = "x"\n', ":4: "),
            ("relative file", good + '[[target]]\nurl = "u"\nfile = "tool.bin"\n', ":6: ")):
        broken = run.path("home", "broken.toml")
        broken.write_text(text)
        done = update(run, args, "--all", "--config", str(broken))
        check(done.returncode == 2 and done.stderr.startswith("zorvan-update: %s%s" % (broken, where))
              and done.stdout == "", "%s: %s" % (name, outcome(done)))
    check(old.read_bytes() == b"old version", "a broken configuration started a target")
    check(len(web.requests()) == asked, "a broken configuration reached the web server: %s"
          % web.requests()[asked:])


def scenario_cli_verified(run, args):
    """--sha256, -P and -p: a file that passes replaces the target and the line says what
    verified it; one that fails leaves the target as it was. A malformed key or sum is refused
    before anything is asked of the server or the web server."""
    web = Nginx(run, args.address)
    signer = s.Signer(run.path("signer"))
    run.zorvan()
    failed = "Signature check failed: "

    def signed(source):
        signer.sign(source, "release 2.0")

    cases = [
        # name, how the served file is prepared, the options (functions of the served file),
        # status, the text after "Updated FILE" or after "FILE: " on standard error
        ("sum", None, lambda f: ["--sha256", h.digest(f)], 0,
         lambda f: " (verified: sha256 %s)" % h.digest(f)),
        ("sum_upper", None, lambda f: ["--sha256", h.digest(f).upper()], 0,
         lambda f: " (verified: sha256 %s)" % h.digest(f)),
        ("wrong_sum", None, lambda f: ["--sha256", "0" * 64], 1,
         lambda f: "Checksum mismatch: expected %s, got " % ("0" * 64)),
        ("key_file", signed, lambda f: ["-p", str(signer.public)], 0,
         lambda f: " (verified: signed by key %s: release 2.0%s)" % (signer.key_id, s.NO_TIMESTAMP)),
        ("key_line", signed, lambda f: ["-P", signer.key_line], 0,
         lambda f: " (verified: signed by key %s: release 2.0%s)" % (signer.key_id, s.NO_TIMESTAMP)),
        ("both", signed, lambda f: ["--public-key-file", str(signer.public), "--sha256",
                                    h.digest(f)], 0,
         lambda f: " (verified: sha256 %s; signed by key %s: release 2.0%s)"
         % (h.digest(f), signer.key_id, s.NO_TIMESTAMP)),
        ("elsewhere", lambda f: signer.sign(f, "release 2.0", signature=run.path("www", "e.sig")),
         lambda f: ["-p", str(signer.public), "--signature-url", web.url("e.sig")], 0,
         lambda f: " (verified: signed by key %s: release 2.0%s)" % (signer.key_id, s.NO_TIMESTAMP)),
        # The signature is asked for before the file: a missing one fails the check itself.
        ("unsigned", None, lambda f: ["-p", str(signer.public)], 1,
         lambda f: "the update check failed: %sno signature at %s (HTTP 404)"
         % (failed, web.url("unsigned.bin.minisig"))),
        ("changed", lambda f: s.changed_after_signing(signer, f),
         lambda f: ["-P", signer.key_line], 1,
         lambda f: failed + "the file does not match its signature"),
    ]
    names = {name + ".bin" for name, *_ in cases}
    for number, (name, prepare, options, status, text) in enumerate(cases):
        source = s.served(run, name + ".bin", 48 * 1024 + number, seed=number)
        if prepare:
            prepare(source)
        local = s.old_target(run, name + ".bin")
        done = update(run, args, *options(source), web.url(name + ".bin"), str(local))
        if status == 0:
            check(done.returncode == 0 and done.stdout.endswith(
                "Updated %s%s\n" % (local, text(source))), "%s: %s" % (name, outcome(done)))
            check(h.digest(local) == h.digest(source), "%s: not delivered" % name)
        else:
            check(done.returncode == 1 and "%s: %s" % (local, text(source)) in done.stderr,
                  "%s: %s" % (name, outcome(done)))
            check(local.read_bytes() == b"old version", "%s: the target changed" % name)
        check(s.leftovers(run, names) == [], "%s: files left: %s" % (name, s.leftovers(run, names)))

    bad_key = run.path("home", "bad.pub")
    bad_key.write_text("untrusted comment: not a key\nRWnotakey\n")
    local = s.old_target(run, "refused.bin")
    s.served(run, "refused.bin", 1024)
    asked = len(web.requests())
    for option in (["-P", "RWnotakey"], ["-p", str(bad_key)], ["--sha256", "abc"],
                   ["-p", str(run.path("home", "no-such.pub"))]):
        done = update(run, args, *option, web.url("refused.bin"), str(local))
        check(done.returncode == 2 and "usage:" in done.stderr, "%s: %s" % (option, outcome(done)))
    check(len(web.requests()) == asked, "a refused key reached the web server: %s"
          % web.requests()[asked:])
    check(local.read_bytes() == b"old version", "a refused key changed the target")


def scenario_cli_progress(run, args):
    """The progress of a download that takes seconds: on a terminal a bar with the bytes, the
    total, the rate and the time left; in a log at most a line per tenth, with the sizes;
    nothing with --quiet or --json."""
    web = Nginx(run, args.address)
    size = 1536 * 1024
    s.served(run, "tool.bin", size)
    local = run.path("app", "tool.bin")
    run.zorvan()
    status, shown = s.on_terminal(run, args, web.url("slow/tool.bin"), str(local))
    shown = shown.decode(errors="replace")
    check(status == 0 and "1.5 MiB of 1.5 MiB" in shown and re.search(
        r" of 1\.5 MiB  [0-9.]+ (B|KiB|MiB)/s  [0-9]+:[0-9][0-9] left", shown),
          "on a terminal: %d %r" % (status, shown[-400:]))
    for number, arguments in enumerate(([], ["--quiet"], ["--json"])):
        s.served(run, "tool.bin", size, mtime=s.SERVED_TIME + 60 * (number + 1), seed=number)
        done = update(run, args, *arguments, web.url("slow/tool.bin"), str(local))
        lines = [line for line in done.stderr.splitlines() if line.startswith("Downloading")]
        check(done.returncode == 0, "%s: %s" % (arguments, outcome(done)))
        if not arguments:
            named = r"Downloading %s: (\d+)%% \([^)]* of 1\.5 MiB\)$" % re.escape(str(local))
            tenths = [int(re.match(named, line).group(1)) // 10 for line in lines]
            check(tenths and tenths == sorted(set(tenths)) and tenths[-1] == 10,
                  "lines off a terminal: %s" % lines)
        else:
            check(lines == [] and "\r" not in done.stdout + done.stderr,
                  "%s: %r" % (arguments, done.stdout))
        # Standard output holds only the result.
        check("Downloading" not in done.stdout, "progress on standard output: %r" % done.stdout)
    # --all off a terminal: each file's lines name it; the last line gives the time the run took.
    files = [run.path("app", "all%d.bin" % number) for number in range(2)]
    config = write_config(run.path("home", "progress.toml"), [
        [("url", web.url("slow/tool.bin")), ("file", str(file))] for file in files])
    done = update(run, args, "--all", "--config", str(config))
    lines = [line for line in done.stderr.splitlines() if line.startswith("Downloading")]
    check(done.returncode == 0 and lines
          and all(any(line.startswith("Downloading %s: " % f) for f in files) for line in lines)
          and re.search(r"Progress: 2 of 2 targets done, 3\.0 MiB in \d+:\d\d\n$", done.stderr),
          "--all off a terminal: %s" % outcome(done))


def scenario_cli_jobs(run, args):
    """--all --jobs N: targets at once on one connection, every line in the order of the file
    whatever order they end in, the status the worst; more targets than the server keeps items
    for one client (1,024) pass, as each item goes once its line is told."""
    web = Nginx(run, args.address)
    s.served(run, "big.bin", 768 * 1024)
    current = current_target(run, "current.bin", s.served(run, "current.bin", 4 * 1024))
    run.zorvan()
    targets, expected = [], []
    for number in range(24):
        if number % 8 == 3:  # slow, so that later targets end first
            local = s.old_target(run, "slow%d.bin" % number)
            targets.append([("url", web.url("slow/big.bin")), ("file", str(local))])
            expected.append(("out", "Updated %s" % local))
        elif number % 8 == 5:
            local = run.path("app", "none%d.bin" % number)
            targets.append([("url", web.url("none.bin")), ("file", str(local))])
            expected.append(("err", "zorvan-update: %s: the update check failed: " % local))
        else:
            targets.append([("url", web.url("current.bin")), ("file", str(current))])
            expected.append(("out", "%s is up to date" % current))
    config = write_config(run.path("home", "jobs.toml"), targets)
    for jobs in ("1", "8"):
        done = update(run, args, "--all", "--jobs", jobs, "--config", str(config))
        # Lines in order on each stream; stdout holds nothing but the result lines.
        out = [text for stream, text in expected if stream == "out"]
        err = [text for stream, text in expected if stream == "err"]
        check(done.returncode == 1 and done.stdout.splitlines() == out
              and [line for line in done.stderr.splitlines() if line.startswith("zorvan-update: ")]
              == [line for line in done.stderr.splitlines() if any(line.startswith(e) for e in err)]
              and len([l for l in done.stderr.splitlines() if l.startswith("zorvan-update: ")])
              == len(err), "--jobs %s: %s" % (jobs, outcome(done)))
        for number in range(3, 24, 8):  # updated once: old again for the next round
            s.old_target(run, "slow%d.bin" % number)
    for wrong in ("0", "65", "x", ""):
        refused = update(run, args, "--all", "--jobs", wrong, "--config", str(config))
        check(refused.returncode == 2 and "--jobs" in refused.stderr, "--jobs %r: %s"
              % (wrong, outcome(refused)))

    many = write_config(run.path("home", "many.toml"),
                        [[("url", web.url("current.bin")), ("file", str(current))]] * 1100)
    done = subprocess.run([args.update, "--all", "--json", "--jobs", "16", "--config", str(many)],
                          env=run.env, capture_output=True, text=True, timeout=h.DEADLINE * 5,
                          stdin=subprocess.DEVNULL)
    results = [json.loads(line)["result"] for line in done.stdout.splitlines()]
    check(done.returncode == 0 and results == ["current"] * 1100,
          "1,100 targets: %d, %d objects, stderr %r" % (done.returncode, len(results),
                                                       done.stderr[-500:]))


def scenario_cli_bus_failures(run, args):
    """No registered server on the bus, and no session bus at all: a message that says what to
    do, status 2, and with --json still an object per target."""
    web = Nginx(run, args.address)
    local = str(run.path("app", "tool.bin"))
    no_bus = {k: v for k, v in run.env.items()
              if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    cases = [
        # name, environment, the message
        ("unregistered", run.env, "zorvan-update: Zorvan.Server is not registered with this "
         "session bus: run 'zorvan --regserver', or install with the prefix ~/.local\n"),
        ("no bus", no_bus, "zorvan-update: no session bus (DBUS_SESSION_BUS_ADDRESS is not set): "
         "run inside a desktop session or dbus-run-session\n"),
    ]
    for name, env, message in cases:
        for json_flag in ([], ["--json"]):
            done = subprocess.run([args.update, *json_flag, web.url("tool.bin"), local], env=env,
                                  capture_output=True, text=True, timeout=h.DEADLINE,
                                  stdin=subprocess.DEVNULL)
            check(done.returncode == 2 and done.stderr == message, "%s %s: %s"
                  % (name, json_flag, outcome(done)))
            if json_flag:
                record = json.loads(done.stdout)
                check(record["result"] == "failed" and record["detail"] == message[15:-1]
                      and record["file"] == local, "%s: %s" % (name, record))
            else:
                check(done.stdout == "", "%s: %s" % (name, outcome(done)))


def scenario_cli_terminal(run, args):
    """zorvan-update in a real terminal (tmux), a row for each form of its progress: the bar of
    one download and the line of an --all run (done/total and the known bytes) at 80, 60 and 40
    columns, each narrowed by 20 columns mid-download: no line wider than the window, the progress
    leaving its last column free, no line repeated by a redraw that wrapped, and after the resize
    a line that fits the new width. TERM=dumb gets plain lines naming each file and no escape
    code; -v under --all (over https, whose requests the server relays) names each line's target.
    An --all run ends with a line of the time it took."""
    web = Nginx(run, args.address, (args.tls_certificate, args.tls_key))
    size = 2 * 1024 * 1024
    s.served(run, "tool.bin", size)
    parts = ["part%d.bin" % number for number in range(4)]
    for number, name in enumerate(parts):
        s.served(run, name, size, seed=number)
    run.zorvan()
    cases = [
        # name, columns, TERM, what zorvan-update is given
        ("bar", 80, "xterm-256color", []),
        ("bar", 60, "xterm-256color", []),
        ("bar", 40, "xterm-256color", []),
        ("all", 80, "xterm-256color", ["--all"]),
        ("all", 60, "xterm-256color", ["--all"]),
        ("all", 40, "xterm-256color", ["--all"]),
        ("dumb", 80, "dumb", ["--all"]),
        ("verbose", 80, "xterm-256color", ["--all", "-v"]),
    ]
    for number, (name, columns, term, options) in enumerate(cases):
        url = web.secure_url if name == "verbose" else web.url
        if "--all" in options:
            files = [run.path("app", "%d-%s" % (number, part)) for part in parts]
            config = write_config(run.path("home", "terminal%d.toml" % number), [
                [("url", url("slow/" + part)), ("file", str(file))]
                for part, file in zip(parts, files)])
            arguments = options + ["--config", str(config)]
        else:
            files = [run.path("app", "tool%d.bin" % number)]
            arguments = [url("slow/tool.bin"), str(files[0])]
        with Terminal(run, args, number, columns) as terminal:
            terminal.start("TERM=%s %s" % (term, shlex.join([args.update] + arguments)))
            what = "%s at %d: " % (name, columns)
            if name == "dumb":
                check_plain_lines(terminal, files, what)
            elif name == "verbose":
                check_named_lines(terminal, files, parts, what)
            else:
                check_progress_lines(terminal, files, columns, name == "all", what)


class Terminal:
    """A tmux window of its own, its output (escape codes and all) kept in a file as written."""

    def __init__(self, run, args, number, columns):
        # tmux's sockets are in the shared /tmp: the process id keeps runs of other trees apart.
        socket_name = "zorvan-%s-%d-%d" % (args.address, os.getpid(), number)
        self.tmux = ["tmux", "-L", socket_name, "-f", "/dev/null"]
        self.env = run.env
        self.columns = columns
        self.written = run.path("home", "terminal%d.out" % number)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        subprocess.run(self.tmux + ["kill-server"], env=self.env, timeout=h.DEADLINE)

    def do(self, *command):
        return subprocess.run(self.tmux + list(command), env=self.env, capture_output=True,
                              text=True, check=True, timeout=h.DEADLINE).stdout

    def start(self, command):
        """Runs command in the window once its output is being kept; then the status, and the
        window stays."""
        self.do("new-session", "-d", "-x", str(self.columns), "-y", "12",
                "%s wait-for start; %s; echo status=$?; sleep 60"
                % (shlex.join(self.tmux), command))
        self.do("pipe-pane", "-o", "cat >> %s" % shlex.quote(str(self.written)))
        self.do("wait-for", "-S", "start")

    def screen(self, joined=False, history=False):
        """The window's rows; joined: its lines, the rows of a wrapped one as one; history: from
        the first line written (tmux's history also holds rows that a resize pushed off, as they
        were then)."""
        return self.do("capture-pane", "-p", *(["-J"] if joined else []),
                       *(["-S", "-"] if history else []))

    def lines(self, joined=False, history=False):
        return [line.rstrip() for line in self.screen(joined, history).splitlines()
                if line.strip()]

    def wait_for_end(self):
        h.wait_until(lambda: "status=" in self.screen(), "zorvan-update ending")


def check_progress_lines(terminal, files, columns, whole_run, what):
    """The bar, or the run's line, fits the window and its new width after it narrows."""
    def shown(width):
        lines = terminal.lines()
        check(all(len(line) <= width for line in lines), what + "wider than %d: %r"
              % (width, lines))
        joined = terminal.lines(joined=True)
        check(len(joined) == len(set(joined)), what + "a line repeated: %r" % joined)
        return lines

    def drawn():
        lines = terminal.lines()
        return lines and (re.match(r"[0-3]/4 ", lines[-1]) if whole_run
                          else " of 2.0 MiB" in lines[-1])

    h.wait_until(drawn, what + "the progress drawn")
    lines = shown(columns)
    check(len(lines[-1]) < columns, what + "the last column taken: %r" % lines)
    narrower = columns - 20
    terminal.do("resize-window", "-x", str(narrower))
    time.sleep(0.5)  # a few redraws at the new width
    lines = shown(narrower)
    # Below 40 columns the percentage alone (after a run's count).
    if whole_run:
        fits = re.fullmatch(r"[0-3]/4 \d+%" if narrower < 40 else r"[0-3]/4 \[[#.]+\]  .*%.*",
                            lines[-1] if lines else "")
    else:
        fits = lines and ("of 2.0 MiB" in lines[0] if narrower >= 40 else lines[0].endswith("%"))
    check("status=" not in "".join(lines) and len(lines) == 1 and fits
          and len(lines[0]) < narrower, what + "after the resize: %r" % lines)
    terminal.wait_for_end()
    lines = shown(narrower)
    told = terminal.lines(joined=True, history=True)  # the first may have scrolled away
    check(lines[-1] == "status=0" and all("Updated %s" % f in told for f in files),
          what + "at the end: %r" % told)
    # The run's last line gives the time it took, in what the window leaves.
    check(not whole_run or (re.fullmatch(r"4 of 4 targets done, 8\.0 MiB in \d+:\d\d|"
                                         r"4/4 done in \d+:\d\d", lines[-2])
                            and len(lines[-2]) < narrower), what + "the last line: %r" % lines)


def check_plain_lines(terminal, files, what):
    """TERM=dumb: lines as off a terminal, each naming its file, with no escape code."""
    terminal.wait_for_end()
    written = terminal.written.read_text(errors="replace")
    lines = written.replace("\r\n", "\n").split("\n")
    check("\x1b" not in written and "\r" not in "".join(lines), what + "%r" % written)
    check(all(any(line.startswith("Downloading %s: " % f) for line in lines) for f in files)
          and "status=0" in lines and any(
              re.fullmatch(r"Progress: 4 of 4 targets done, 8\.0 MiB in \d+:\d\d", line)
              for line in lines), what + "%r" % lines)


def check_named_lines(terminal, files, parts, what):
    """-v under --all: each request and status line names the target it is of."""
    terminal.wait_for_end()
    lines = terminal.lines(joined=True, history=True)
    relayed = [line for line in lines if "HTTP/1.1" in line]
    check(relayed and all(any(line.startswith("%s: " % f) for f in files) for line in relayed),
          what + "a line without its target: %r" % relayed)
    for file, part in zip(files, parts):
        for request in ("HEAD", "GET"):
            check("%s: %s /slow/%s HTTP/1.1" % (file, request, part) in lines,
                  what + "no %s of %s named %s: %r" % (request, part, file, relayed))
    check("status=0" in lines, what + "%r" % lines)
