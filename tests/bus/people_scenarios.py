"""zorvan-update as a new user meets it, against the real server and nginx: URLs it cannot fetch,
a missing or folder target, new programs made executable, --due. Run through scenarios.py, which
finds these by name."""
import json
import os
import signal
import stat
import subprocess
import time

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import PASSWORD, Nginx, outcome


def update(run, args, *arguments, umask=0o022):
    """zorvan-update under this umask."""
    def set_umask():
        os.umask(umask)
    return subprocess.run([args.update, *arguments], env=run.env, capture_output=True, text=True,
                          timeout=h.DEADLINE, stdin=subprocess.DEVNULL, cwd=run.path("app"),
                          preexec_fn=set_umask)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def scenario_people_usage(run, args):
    """A URL the program cannot fetch is a usage error that names the scheme, never offline."""
    local = str(run.path("app", "tool.bin"))
    cases = [
        # name, arguments, a text of the message
        ("ftp", ["ftp://%s/tool.bin" % args.address, local], "the scheme ftp:// is not supported"),
        ("upper case", ["FTP://%s/tool.bin" % args.address, local], "the scheme ftp://"),
        ("no host", ["http:///tool.bin", local], "the URL has no host name"),
        ("mirror", ["--sha256", "a" * 64, "--mirror", "gopher://h/x",
                    "http://%s/tool.bin" % args.address, local], "the scheme gopher://"),
        # The first engine connects to port 80 of the host as written, a port and all.
        ("http10 port", ["--http10", "http://%s:8080/tool.bin" % args.address, local],
         "--http10 takes no port"),
        ("http10 mirror port", ["--http10", "--sha256", "a" * 64, "--mirror",
                                "http://%s:80/tool.bin" % args.address,
                                "http://%s/tool.bin" % args.address, local],
         "--http10 takes no port"),
    ]
    for name, arguments, text in cases:
        done = update(run, args, *arguments)
        check(done.returncode == 2 and text in done.stderr and "offline" not in done.stderr,
              "%s: %s" % (name, outcome(done)))


def scenario_people_files(run, args):
    """A missing folder is named (and made with --create-dirs); a folder as LOCALFILE takes the
    URL's file name; under umask 022 a new program is 0755 and a new data file 0644, while --mode
    and an existing target's bits are kept exactly."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 8 * 1024)
    elf = run.path("www", "prog")
    elf.write_bytes(b"\x7fELF" + bytes(4096))
    script = run.path("www", "run.sh")
    script.write_bytes(b"#!/bin/sh\nexit 0\n")
    run.zorvan()

    missing = run.path("app", "new", "sub", "tool.bin")
    done = update(run, args, web.url("tool.bin"), str(missing))
    check(done.returncode == 1 and "the folder %s does not exist (use --create-dirs)"
          % missing.parent in done.stderr and not missing.parent.parent.exists(),
          "missing folder: %s" % outcome(done))
    done = update(run, args, "--create-dirs", web.url("tool.bin"), str(missing))
    check(done.returncode == 0 and missing.exists() and mode(missing.parent) == 0o755
          and mode(missing.parent.parent) == 0o755, "--create-dirs: %s" % outcome(done))

    folder = run.path("app", "downloads")
    folder.mkdir()
    done = update(run, args, web.url("tool.bin"), str(folder))
    check(done.returncode == 0 and (folder / "tool.bin").exists()
          and "Updated %s" % (folder / "tool.bin") in done.stdout, "folder: %s" % outcome(done))

    existing = run.path("app", "kept-prog")
    existing.write_bytes(b"old version")
    existing.chmod(0o640)
    cases = [
        # name, URL, local file, extra arguments, the bits after
        ("ELF", "prog", run.path("app", "prog"), [], 0o755),
        ("script", "run.sh", run.path("app", "run.sh"), [], 0o755),
        ("data", "tool.bin", run.path("app", "data.bin"), [], 0o644),
        ("--mode", "prog", run.path("app", "prog-600"), ["--mode", "600"], 0o600),
        ("existing", "prog", existing, [], 0o640),
    ]
    for name, served_name, local, extra, bits in cases:
        done = update(run, args, *extra, web.url(served_name), str(local))
        check(done.returncode == 0 and mode(local) == bits,
              "%s: %o, %s" % (name, mode(local) if local.exists() else 0, outcome(done)))
    # A new program passes a health check that runs it.
    local = run.path("app", "checked.sh")
    done = update(run, args, "--health-check", "{} --version", web.url("run.sh"), str(local))
    check(done.returncode == 0 and mode(local) == 0o755, "health check: %s" % outcome(done))


def scenario_people_due(run, args):
    """--due: a run whose last full run is recent checks nothing; one older than 36 h checks,
    and is recorded."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 8 * 1024)
    run.zorvan()
    config = run.path("home", "updates.toml")
    config.write_text('[[target]]\nurl = "%s"\nfile = "%s"\n'
                      % (web.url("tool.bin"), run.path("app", "tool.bin")))
    state = run.path("home", "state")
    last_run = state / "zorvan" / "last-run"
    last_run.parent.mkdir(parents=True)
    env = dict(run.env, XDG_STATE_HOME=str(state))

    def due_run():
        return subprocess.run([args.update, "--all", "--due", "--config", str(config)], env=env,
                              capture_output=True, text=True, timeout=h.DEADLINE,
                              stdin=subprocess.DEVNULL)
    last_run.write_text("%d\n" % (time.time() - 3600))
    before = len(web.requests())
    done = due_run()
    check(done.returncode == 0 and done.stdout.startswith("not due: ")
          and len(web.requests()) == before, "recent: %s" % outcome(done))
    last_run.write_text("%d\n" % (time.time() - 40 * 3600))
    done = due_run()
    check(done.returncode == 0 and "Updated " in done.stdout
          and abs(int(last_run.read_text()) - time.time()) < 600, "old: %s" % outcome(done))


class NginxOn8080(Nginx):
    """nginx on port 8080 of address: the run's www folder, /restricted/ behind Basic
    authentication in nginx's usual realm, a 302 to /tool.bin, and /busy.bin always 503 with
    Retry-After: 1. Its log lines also give the bytes each reply sent."""

    def __init__(self, run, address):  # pylint: disable=super-init-not-called
        www = self.prepare(run, address, "nginx-8080")
        config = self.configure(f"""  log_format probe '$request_method $uri $status $bytes_sent';
  server {{
    listen {address}:8080;
    access_log {self.log} probe;
    root {www};
    location /restricted/ {{
      auth_basic "Restricted";
      auth_basic_user_file {self.folder}/htpasswd;
      alias {www}/;
    }}
    location = /moved.bin {{
      return 302 /tool.bin;
    }}
    location = /busy.bin {{
      add_header Retry-After 1 always;
      return 503;
    }}
  }}
""")
        self.start(run, config, 8080)

    def url(self, name):
        return "http://%s:8080/%s" % (self.address, name)


def scenario_people_http(run, args):
    """http:// as curl takes it: another port, the path's case, any Basic realm, a redirect, a
    503 retried after its Retry-After, and an up-to-date check that costs a HEAD; --http10 keeps
    the first engine."""
    web = NginxOn8080(run, args.address)
    source = s.served(run, "tool.bin", 96 * 1024)
    (run.path("www") / "Case").mkdir()
    run.path("www", "Case", "Tool").write_bytes(source.read_bytes())
    password = run.path("home", "password")
    password.write_text(PASSWORD + "\n")
    run.zorvan()
    auth = ["--user", "someone", "--password-file", str(password)]
    cases = [
        # name, arguments, status, a text of the output, the request that must be in the log
        ("port and case", [web.url("Case/Tool"), "case.bin"], 0, "Updated ",
         "GET /Case/Tool 200"),
        ("realm", auth + [web.url("restricted/tool.bin"), "realm.bin"], 0, "Updated ",
         "GET /restricted/tool.bin 200"),
        ("no password", [web.url("restricted/tool.bin"), "none.bin"], 1,
         "give them with --user and --password-file", "HEAD /restricted/tool.bin 401"),
        ("redirect", [web.url("moved.bin"), "moved.bin"], 0, "Updated ", "GET /tool.bin 200"),
        ("503", ["--retry", "1", web.url("busy.bin"), "busy.bin"], 1,
         "server busy (HTTP 503); retrying in 1 s (1 of 1)", "HEAD /busy.bin 503"),
    ]
    for name, arguments, status, text, request in cases:
        asked = len(web.requests())
        done = update(run, args, *arguments)
        later = [" ".join(line.split()[:3]) for line in web.requests()[asked:]]
        check(done.returncode == status and text in done.stdout + done.stderr
              and request in later, "%s: %s; requests %r" % (name, outcome(done), later))
    busy = [line for line in web.requests() if line.startswith("HEAD /busy.bin")]
    check(len(busy) == 2, "the 503 tried %d times" % len(busy))
    # Up to date: one HEAD whose reply is a few hundred bytes.
    asked = len(web.requests())
    done = update(run, args, web.url("Case/Tool"), "case.bin")
    later = web.requests()[asked:]
    check(done.returncode == 0 and "is up to date" in done.stdout and len(later) == 1
          and later[0].startswith("HEAD /Case/Tool 200 ") and int(later[0].split()[3]) < 1024,
          "up to date: %s; requests %r" % (outcome(done), later))
    # The first engine, as a bus client that does not ask for libcurl has it: port 80 only.
    done = update(run, args, "--http10", web.url("Case/Tool"), "old.bin")
    check(done.returncode != 0, "--http10 on port 8080: %s" % outcome(done))


def scenario_people_dumb(run, args):
    """On a terminal that says TERM=dumb the progress is plain lines, with no escape code."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 2 * 1024 * 1024)
    run.zorvan()
    local = run.path("app", "tool.bin")
    run.env["TERM"] = "dumb"
    status, shown = s.on_terminal(run, args, web.url("slow/tool.bin"), str(local))
    check(status == 0 and b"\x1b" not in shown
          and b"Downloading %s: " % str(local).encode() in shown
          and b"Updated %s" % str(local).encode() in shown, "TERM=dumb: %r" % shown[-300:])


class SlowNginx(Nginx):
    """nginx on port 80 of address: the run's www folder under /slow/ at 1 MiB/s; its log lines
    give the Range header each request asked with and the bytes each reply sent."""

    def __init__(self, run, address):  # pylint: disable=super-init-not-called
        www = self.prepare(run, address, "nginx-slow")
        config = self.configure(f"""  log_format probe '$request_method $uri $status $bytes_sent "$http_range"';
  server {{
    listen {address}:80;
    access_log {self.log} probe;
    location /slow/ {{
      limit_rate 1m;
      alias {www}/;
    }}
  }}
""")
        self.start(run, config, 80)


def scenario_people_resume(run, args):
    """Ctrl-C or SIGTERM (systemd's stop of a timer's run) in a verified download keeps its bytes
    and says where the next run continues; that run asks nginx for the rest with a Range request,
    and fetched counts only the rest."""
    web = SlowNginx(run, args.address)
    source = s.served(run, "tool.bin", 8 * 1024 * 1024)
    run.zorvan()
    pin = ["--sha256", h.digest(source)]
    size = source.stat().st_size
    for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        folder = run.path("app", "signal-%d" % number)
        folder.mkdir()
        local = folder / "tool.bin"
        client = run.start([args.update, *pin, web.url("slow/tool.bin"), str(local)],
                           env=run.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           stdin=subprocess.DEVNULL, cwd=run.path("app"))

        def partway():
            return any(p.stat().st_size > 1024 * 1024 for p in folder.iterdir() if p.is_file())
        h.wait_until(partway, "a megabyte downloaded")
        client.send_signal(number)
        _, err = client.communicate(timeout=h.DEADLINE)
        partial = folder / ".tool.bin.partial"
        check(client.returncode == status and "interrupted: the next run continues from " in err
              and partial.exists() and partial.stat().st_size > 1024 * 1024,
              "signal %d: %d %s" % (number, client.returncode, err))
        kept = partial.stat().st_size
        asked = len(web.requests())
        done = update(run, args, "--json", *pin, web.url("slow/tool.bin"), str(local))
        told = json.loads(done.stdout) if done.returncode == 0 else {}
        later = web.requests()[asked:]
        ranged = [line for line in later if line.startswith("GET /slow/tool.bin 206 ")
                  and '"bytes=%d-"' % kept in line]
        sent = int(ranged[0].split()[3]) if ranged else 0
        check(done.returncode == 0 and h.digest(local) == h.digest(source) and ranged
              and sent < size - kept + 4096 and told.get("fetched") == size - kept,
              "resume after signal %d: %s; requests %r" % (number, outcome(done), later))


def scenario_people_refused(run, args):
    """--rollback sticks: the rolled-back manifest release is refused by its serial on the next
    runs and after a server restart, --allow takes it again, and a newer release installs. A
    plain file that fails its health check is marked with its reply's validators: the next check
    is deferred without asking for the file, a changed file is fetched. A rolled-back plain file
    is known by its bytes: the next run fetches it, leaves the target and keeps the reply's
    validators with the mark, so the run after that is deferred without fetching it."""
    import release_scenarios as r
    r.with_state(run)
    web = Nginx(run, args.address)
    signer = s.Signer(run.path("signer"))
    s.register(run, args)
    publisher = r.Publisher(run, web, signer)
    key = ["-P", signer.key_line]
    target = s.old_target(run, "tool.bin")
    first = publisher.file("tool-1.bin", 20 * 1024, 1)
    second = publisher.file("tool-2.bin", 21 * 1024, 2)
    for serial, source in ((1, first), (2, second)):
        url = publisher.manifest(serial, source)
        done = update(run, args, *key, "--manifest", url, str(target))
        check(done.returncode == 0 and h.digest(target) == h.digest(source),
              "serial %d: %s" % (serial, outcome(done)))

    def rolled_back():
        done = update(run, args, "--rollback", str(target))
        check(done.returncode == 0 and h.digest(target) == h.digest(first)
              and "--allow %s takes it again" % h.digest(second) in done.stdout,
              "--rollback: " + outcome(done))
    rolled_back()
    held = "release 2.0.2 was rolled back on this machine (zorvan-update --allow 2 takes it again)"
    for attempt in ("first", "second"):
        line = update(run, args, *key, "--json", "--manifest", url, str(target))
        told = json.loads(line.stdout)
        check(line.returncode == 0 and told["result"] == "deferred"
              and h.digest(target) == h.digest(first), "%s run: %s" % (attempt, outcome(line)))
    r.restart_server(run)
    done = update(run, args, *key, "--manifest", url, str(target))
    check(done.returncode == 0 and "%s is up to date (%s)" % (target, held) in done.stdout
          and h.digest(target) == h.digest(first), "after a restart: " + outcome(done))
    marks = json.loads(r.record_file(run).read_text())["targets"][str(target)]["bad-releases"]
    check(marks == [{"manifest-serial": 2, "sha256": h.digest(second), "rolled-back": True,
                     "signature-timestamp": marks[0].get("signature-timestamp")}]
          if marks and "signature-timestamp" in marks[0] else
          marks == [{"manifest-serial": 2, "sha256": h.digest(second), "rolled-back": True}],
          "the record: %r" % marks)
    for release in ("2", h.digest(second)):  # a serial or a sha256 lifts it
        done = update(run, args, *key, "--allow", release, "--manifest", url, str(target))
        check(done.returncode == 0 and h.digest(target) == h.digest(second),
              "--allow %s: %s" % (release, outcome(done)))
        rolled_back()
    third = publisher.file("tool-3.bin", 22 * 1024, 3)
    done = update(run, args, *key, "--manifest", publisher.manifest(3, third), str(target))
    check(done.returncode == 0 and h.digest(target) == h.digest(third), "newer: " + outcome(done))
    done = update(run, args, "--allow", "2.0.2", "--manifest", url, str(target))
    check(done.returncode == 2 and "neither a serial nor a sha256" in done.stderr,
          "--allow of a version: " + outcome(done))

    s.served(run, "plain.bin", 8 * 1024, seed=5)
    # A target that was there goes back to its old bytes; a first install goes back to no file.
    first_install = run.path("app", "new", "plain.bin")
    first_install.parent.mkdir(parents=True)
    for plain, before, words in ((s.old_target(run, "plain.bin"), b"old version",
                                  "rolled back to the previous version"),
                                 (first_install, None, "the new file is removed")):
        done = update(run, args, "--health-check", "sh -c 'exit 3'", web.url("plain.bin"),
                      str(plain))
        now = plain.read_bytes() if plain.exists() else None
        check(done.returncode == 1 and "failed its health check (exit 3); " + words in done.stderr
              and now == before, "plain health check: " + outcome(done))
        asked = len(web.requests())
        line = update(run, args, "--json", web.url("plain.bin"), str(plain))
        now = plain.read_bytes() if plain.exists() else None
        check(line.returncode == 0 and json.loads(line.stdout)["result"] == "deferred"
              and now == before, "plain again: " + outcome(line))
        later = web.requests()[asked:]
        check(not any(l.startswith("GET /plain.bin") for l in later),
              "the file asked for: %r" % later)
    plain = run.path("app", "plain.bin")
    changed = s.served(run, "plain.bin", 9 * 1024, mtime=s.SERVED_TIME + 60, seed=6)
    done = update(run, args, web.url("plain.bin"), str(plain))
    check(done.returncode == 0 and h.digest(plain) == h.digest(changed),
          "a changed file: " + outcome(done))

    rolled = s.old_target(run, "rolled.bin")
    for seed, mtime in ((7, s.SERVED_TIME), (8, s.SERVED_TIME + 60)):
        served = s.served(run, "rolled.bin", 8 * 1024, mtime=mtime, seed=seed)
        done = update(run, args, web.url("rolled.bin"), str(rolled))
        check(done.returncode == 0 and h.digest(rolled) == h.digest(served),
              "plain seed %d: %s" % (seed, outcome(done)))
    kept = rolled.read_bytes()
    done = update(run, args, "--rollback", str(rolled))
    check(done.returncode == 0 and "--allow %s takes it again" % h.digest(served) in done.stdout
          and rolled.read_bytes() != kept, "plain --rollback: " + outcome(done))
    first = rolled.read_bytes()
    held = "release %s was rolled back on this machine" % h.digest(served)
    for attempt, fetches in (("first", True), ("second", False)):
        asked, there = len(web.requests()), s.leftovers(run, set())
        line = update(run, args, "--json", web.url("rolled.bin"), str(rolled))
        told = json.loads(line.stdout) if line.stdout else {}
        later = web.requests()[asked:]
        fetched = any(l.startswith("GET /rolled.bin 200") for l in later)
        check(line.returncode == 0 and told.get("result") == "deferred"
              and held in told.get("detail", "") and rolled.read_bytes() == first
              and fetched == fetches and s.leftovers(run, set(there)) == [],
              "plain %s run after --rollback: %s; requests %r" % (attempt, outcome(line), later))
    done = update(run, args, "--allow", h.digest(served), web.url("rolled.bin"), str(rolled))
    check(done.returncode == 0 and h.digest(rolled) == h.digest(served),
          "plain --allow: " + outcome(done))
