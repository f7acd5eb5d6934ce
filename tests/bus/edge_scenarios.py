"""Input refused where it enters and targets that cannot be written, against the real server,
zorvan-update and nginx: control bytes on the command line, in the configuration file and on the
bus; targets the server cannot write, told before any download; the bits of a new target. Run
through scenarios.py, which finds these by name."""
import ctypes
import os
import subprocess

import dbus

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import PASSWORD, Nginx, outcome, write_config
from scenarios import update

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UPDATE1 = "Zorvan.Update1"


def own_mount_namespace():
    """This process (and what it starts from now on) in a user and mount namespace of its own,
    as `unshare -rm` makes them, so that a scenario may mount without touching anyone else."""
    uid, gid = os.getuid(), os.getgid()
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, clone_newuser = 0x00020000, 0x10000000
    if libc.unshare(clone_newuser | clone_newns) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    with open("/proc/self/setgroups", "w") as setgroups:
        setgroups.write("deny")
    with open("/proc/self/uid_map", "w") as uid_map:
        uid_map.write("0 %d 1" % uid)
    with open("/proc/self/gid_map", "w") as gid_map:
        gid_map.write("0 %d 1" % gid)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def mount(*arguments):
    subprocess.run(["mount", *arguments], check=True)


def entries(folder):
    return sorted(p.name for p in folder.iterdir())


def scenario_unwritable_targets(run, args):
    """A target the server cannot write fails after the check and before any download, with
    the reason in the errno's words and the target named; a disk that fills during the download
    says so, naming the target. Nothing is left beside the target either way."""
    web = Nginx(run, args.address)  # port 80 first: the new user namespace may not bind it
    own_mount_namespace()
    s.served(run, "tool.bin", 256 * 1024)
    app = run.path("app")
    read_only = app / "read-only"
    read_only.mkdir()
    mount("--bind", str(read_only), str(read_only))
    mount("-o", "remount,bind,ro", str(read_only))
    full = app / "small"
    full.mkdir()
    mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", str(full))
    (app / "folder.bin").mkdir()
    run.zorvan()
    missing = app / "missing"
    cases = [
        # name, target, what the message says, requests the run makes
        ("missing folder", missing / "tool.bin",
         "the folder %s does not exist (use --create-dirs)" % missing, 0),
        ("read-only mount", read_only / "tool.bin",
         "cannot write %s: Read-only file system" % (read_only / "tool.bin"), 1),
        ("full disk", full / "tool.bin",
         "cannot write %s: No space left on device" % (full / "tool.bin"), 2),
    ]
    for name, target, words, requests in cases:
        before = {folder: entries(folder) for folder in (app, read_only, full)}
        asked = len(web.requests())
        done = update(run, args, web.url("tool.bin"), str(target))
        check(done.returncode == 1 and words in done.stderr,
              "%s: %s" % (name, outcome(done)))
        check(len(web.requests()) - asked == requests,
              "%s: requests %s" % (name, web.requests()[asked:]))
        after = {folder: entries(folder) for folder in (app, read_only, full)}
        check(after == before, "%s: files left: %s, were %s" % (name, after, before))
    # The check alone still looks: it writes nothing, so it says what is available.
    done = update(run, args, "--check", web.url("tool.bin"), str(read_only / "tool.bin"))
    check(done.returncode == 100, "--check of a read-only target: %s" % outcome(done))


def scenario_new_file_modes(run, args):
    """A new target gets 0666 less the caller's umask, or --mode (TOML mode); an existing target
    keeps its own bits."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 16 * 1024)
    run.zorvan()
    existing = s.old_target(run, "existing.bin")
    os.chmod(existing, 0o750)
    cases = [
        # name, umask, options, target, its mode afterwards
        ("umask 022", 0o022, [], run.path("app", "a.bin"), 0o644),
        ("umask 077", 0o077, [], run.path("app", "b.bin"), 0o600),
        ("--mode 755", 0o077, ["--mode", "755"], run.path("app", "c.bin"), 0o755),
        ("existing 0750", 0o022, ["--mode", "600"], existing, 0o750),
    ]
    for name, umask, options, target, mode in cases:
        done = subprocess.run([args.update, *options, web.url("tool.bin"), str(target)],
                              env=run.env, capture_output=True, text=True, timeout=h.DEADLINE,
                              stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(umask))
        check(done.returncode == 0 and h.digest(target) == h.digest(run.path("www", "tool.bin")),
              "%s: %s" % (name, outcome(done)))
        check(os.stat(target).st_mode & 0o7777 == mode,
              "%s: mode %o" % (name, os.stat(target).st_mode & 0o7777))
    target = run.path("app", "from-config.bin")
    config = write_config(run.path("home", "updates.toml"),
                          [[("url", web.url("tool.bin")), ("file", str(target)), ("mode", "750")]])
    done = update(run, args, "--all", "--config", str(config))
    check(done.returncode == 0 and os.stat(target).st_mode & 0o7777 == 0o750,
          "TOML mode: %s" % outcome(done))


def scenario_control_bytes(run, args):
    """A control byte in a URL, path, name or key is refused where it enters: zorvan-update's
    command line and configuration file (status 2, nothing asked of the web server), the bus's
    properties and Add (InvalidArgs). A password file others can read is used, with a warning."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 8 * 1024)
    local = run.path("app", "tool.bin")
    run.zorvan()
    nul_config = run.path("home", "nul.toml")
    nul_config.write_text('[[target]]\nurl = "%s\\u0000.evil"\nfile = "%s"\n'
                          % (web.url("tool.bin"), local))
    cases = [
        # name, arguments, the reason on standard error
        ("URL", [web.url("tool.bin") + "\x01", str(local)], "URL holds a control byte (0x01"),
        ("LOCALFILE", [web.url("tool.bin"), str(local) + "\x1b"], "LOCALFILE holds a control"),
        ("--user", ["--user", "me\r\nX-Injected: 1", web.url("tool.bin"), str(local)],
         "--user holds a control byte (0x0d"),
        ("TOML NUL", ["--all", "--config", str(nul_config)],
         "%s:2: url holds a control byte (0x00" % nul_config),
    ]
    asked = len(web.requests())
    for name, arguments, reason in cases:
        done = update(run, args, *arguments)
        check(done.returncode == 2 and reason in done.stderr, "%s: %s" % (name, outcome(done)))
    check(len(web.requests()) == asked, "refused input reached the web server: %s"
          % web.requests()[asked:])
    check(not local.exists() and s.leftovers(run, set()) == [], "refused input left files")

    bus = s.connect(run)
    collection = dbus.Interface(bus.get_object(h.BUS_NAME, s.server_of(bus).CreateObject(
        s.COLLECTION)), s.COLLECTION)
    item = s.server_of(bus).CreateObject(s.ITEM)
    props = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.PROPS)
    refused = [
        ("Add URL", lambda: collection.Add(web.url("a\x7f"), str(local), "", "", "")),
        ("Add LocalPath", lambda: collection.Add(web.url("a"), str(local) + "\n", "", "", "")),
        ("Add sKey", lambda: collection.Add(web.url("a"), str(local), "", "", "k\x01")),
        ("DomainAddress", lambda: props.Set(s.ITEM, "DomainAddress", web.url("a") + "\x01")),
        ("LocalPath", lambda: props.Set(s.ITEM, "LocalPath", str(local) + "\t")),
        ("UserId", lambda: props.Set(s.ITEM, "UserId", "me\r\n")),
        ("SignatureUrl", lambda: props.Set(UPDATE1, "SignatureUrl", web.url("a.sig") + "\x1f")),
        ("NewFileMode", lambda: props.Set(UPDATE1, "NewFileMode", dbus.UInt32(0o4755))),
    ]
    for name, call in refused:
        check(s.error_name(call) == INVALID_ARGS, "%s was taken" % name)
    check(props.Get(s.ITEM, "DomainAddress") == "" and props.Get(UPDATE1, "NewFileMode") == 0o644,
          "a refused value changed the item")
    props.Set(s.ITEM, "Password", "tab\tin it")  # any byte: it travels base64-encoded
    check(props.Get(s.ITEM, "Password") == "tab\tin it", "the password was not kept")

    password = run.path("home", "password")
    password.write_text(PASSWORD + "\n")
    os.chmod(password, 0o644)
    done = update(run, args, "--user", "someone", "--password-file", str(password),
                  web.url("auth/tool.bin"), str(local))
    check(done.returncode == 0 and "warning: %s is readable by others (mode 0644); chmod 600 %s\n"
          % (password, password) in done.stderr, "password file: %s" % outcome(done))
