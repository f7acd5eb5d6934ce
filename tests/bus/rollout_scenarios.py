"""zorvan-update's safe rollouts end to end, against the real server and nginx: the health check
after an update and its rollback, --rollback, --skip-metered with a stand-in NetworkManager on a
private system bus, and the offline status. Run through scenarios.py, which finds these by
name."""
import os
import pathlib
import subprocess

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import Nginx, outcome
from scenarios import update

HERE = pathlib.Path(__file__).resolve().parent


def scenario_rollout_health(run, args):
    """A failing check (by status, by time) puts the old version back and fails the run; a
    passing one keeps the new version and the old one as .tool.bin.previous; --rollback takes it
    back once."""
    web = Nginx(run, args.address)
    source = s.served(run, "tool.bin", 64 * 1024)
    s.register(run, args)  # started by the bus as needed: a check may outlast its idle time
    target = s.old_target(run, "tool.bin")
    target.chmod(0o755)
    kept = run.path("app", ".tool.bin.previous")
    cases = [
        # name, the check, status, the line on stderr
        ("exit", "sh -c 'exit 3'", 1,
         "%s failed its health check (exit 3); rolled back to the previous version" % target),
        ("time", "sh -c 'sleep 60'", 1,
         "%s failed its health check (timed out after 30 s); rolled back to the previous version"
         % target),
    ]
    for attempt, (name, command, status, line) in enumerate(cases, 1):
        # A release that failed is refused: each case's is a changed file.
        source = s.served(run, "tool.bin", 64 * 1024, mtime=s.SERVED_TIME + attempt, seed=attempt)
        done = update(run, args, "--health-check", command, web.url("tool.bin"), str(target))
        check(done.returncode == status and line in done.stderr, "%s: %s" % (name, outcome(done)))
        check(target.read_bytes() == b"old version", "%s: the update stayed" % name)
        check(os.stat(target).st_mode & 0o7777 == 0o755, "%s: the bits changed" % name)
        check(not kept.exists(), "%s: a kept file after the rollback" % name)
    # {} is the target: the check sees the new version in place.
    source = s.served(run, "tool.bin", 64 * 1024, mtime=s.SERVED_TIME + 10, seed=10)
    done = update(run, args, "--health-check", "cmp {} " + str(source), web.url("tool.bin"),
                  str(target))
    check(done.returncode == 0 and "Updated %s" % target in done.stdout, "pass: " + outcome(done))
    check(h.digest(target) == h.digest(source), "pass: the update did not stay")
    # The kept version has the old file's own mode: it is the program the user had.
    check(kept.read_bytes() == b"old version" and os.stat(kept).st_mode & 0o7777 == 0o755,
          "pass: the kept version")

    back = update(run, args, "--rollback", str(target))
    check(back.returncode == 0 and
          back.stdout.startswith("Rolled back %s to its previous version\n" % target), outcome(back))
    check(target.read_bytes() == b"old version" and os.stat(target).st_mode & 0o7777 == 0o755,
          "--rollback: not the old version")
    again = update(run, args, "--rollback", str(target))
    check(again.returncode == 1 and
          "no previous version of %s is kept" % target in again.stderr, outcome(again))
    check(s.leftovers(run, {"tool.bin"}) == [], "files left: %s" % s.leftovers(run, {"tool.bin"}))


SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def system_bus(run):
    """A dbus-daemon of the scenario's own as the system bus: its address."""
    config = run.path("system-bus.conf")
    config.write_text(SYSTEM_BUS_CONFIG.format(socket=run.path("system_bus_socket")))
    daemon = run.start(["dbus-daemon", "--config-file=%s" % config, "--nofork",
                        "--print-address=1"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    check(address, "the system bus gave no address")
    return address


def scenario_rollout_metered(run, args):
    """NetworkManager's Metered 1 (yes) and 3 (guess yes) skip the run without a request; 2, 4,
    no NetworkManager on the bus and no system bus at all check as usual."""
    import dbus
    web = Nginx(run, args.address)
    current = run.path("app", "current.bin")
    current.write_bytes(s.served(run, "current.bin", 4096).read_bytes())
    os.utime(current, (s.SERVED_TIME, s.SERVED_TIME))
    s.register(run, args)  # started by the bus as needed: a check may outlast its idle time
    address = system_bus(run)
    bus = dbus.bus.BusConnection(address)
    for metered, skipped in [(1, True), (3, True), (2, False), (4, False), (None, False)]:
        standin = None
        if metered is not None:
            standin = run.start(["/usr/bin/python3", str(HERE / "network_manager_standin.py"),
                                 str(metered)],
                                env=dict(run.env, DBUS_SYSTEM_BUS_ADDRESS=address))
            h.wait_until(lambda: standin.poll() is not None or
                         bus.name_has_owner("org.freedesktop.NetworkManager"),
                         "the stand-in NetworkManager")
        before = len(web.requests())
        done = subprocess.run([args.update, "--skip-metered", web.url("current.bin"), str(current)],
                              env=dict(run.env, DBUS_SYSTEM_BUS_ADDRESS=address),
                              capture_output=True, text=True, timeout=h.DEADLINE,
                              stdin=subprocess.DEVNULL)
        if skipped:
            check(done.returncode == 0 and done.stdout == "skipped: the connection is metered\n",
                  "Metered %s: %s" % (metered, outcome(done)))
            check(len(web.requests()) == before, "Metered %s: a request was made" % metered)
        else:
            check(done.returncode == 0 and "is up to date" in done.stdout,
                  "Metered %s: %s" % (metered, outcome(done)))
        if standin is not None:
            standin.kill()
            standin.wait()
            h.wait_until(lambda: not bus.name_has_owner("org.freedesktop.NetworkManager"),
                         "the stand-in leaving")
    bus.close()
    nobus = subprocess.run([args.update, "--skip-metered", web.url("current.bin"), str(current)],
                           env=dict(run.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s" %
                                    run.path("no-such-socket")),
                           capture_output=True, text=True, timeout=h.DEADLINE,
                           stdin=subprocess.DEVNULL)
    check(nobus.returncode == 0 and "is up to date" in nobus.stdout,
          "no system bus: " + outcome(nobus))


def scenario_rollout_offline(run, args):
    """Every target unreachable (nothing listening, no route, a name that does not resolve):
    75 and "offline"; one target that a server answered, even with an error, is a failure."""
    web = Nginx(run, args.address)
    s.register(run, args)  # started by the bus as needed: a check may outlast its idle time
    # 127.0.29.254 is this scenario's too, and nothing listens there.
    refused = "http://%s.254/tool.bin" % args.address.rsplit(".", 1)[0]
    unrouted = "http://10.255.255.1/tool.bin"  # the namespace has no route but loopback
    unnamed = "http://no-such-host.invalid/tool.bin"
    offline = "zorvan-update: offline: no target could be reached"
    cases = [
        # name, URLs, status, offline said
        ("refused", [refused], 75, True),
        ("no route", [unrouted], 75, True),
        ("no name", [unnamed], 75, True),
        ("all three", [refused, unrouted, unnamed], 75, True),
        ("one answered", [refused, web.url("none.bin")], 1, False),
    ]
    for name, urls, status, said in cases:
        config = run.path("home", "%s.toml" % name.replace(" ", "-"))
        config.write_text("".join('[[target]]\nurl = "%s"\nfile = "%s"\n' %
                                  (url, run.path("app", "t%d.bin" % i))
                                  for i, url in enumerate(urls)))
        for check_only in ([], ["--check"]):
            done = update(run, args, "--all", "--config", str(config), *check_only)
            check(done.returncode == status and (offline in done.stderr) == said,
                  "%s %s: %s" % (name, check_only, outcome(done)))
    single = update(run, args, refused, str(run.path("app", "t.bin")))
    check(single.returncode == 75 and offline in single.stderr, "one target: " + outcome(single))
    check(s.leftovers(run, set()) == [], "files left: %s" % s.leftovers(run, set()))
