"""Cheap manifest checks end to end over TLS: the recorded ETag makes the next check a 304, a
manifest's Cache-Control max-age spares the request altogether (unless --refresh), and a caching
nginx in front of the origin answers the repeat itself. nginx's access logs are the evidence.
Run through scenarios.py, which finds these by name."""
import json
import subprocess
import time

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import Nginx, outcome
from release_scenarios import NOW, comment, Publisher, record_file, utc, with_state
from scenarios import update

MAX_AGE = 600


class TlsNginx(Nginx):
    """The origin: the run's www folder over TLS on address:443 (again on port 80, the caching
    proxy's way in), /fresh/ the same with "Cache-Control: max-age=600"; and a caching reverse
    proxy over TLS on address:8443 with its cache in the run's folder. Each logs its requests as
    "METHOD uri status bytes_sent If-None-Match" (as sent, "-" for none) in a file of its own."""

    def __init__(self, run, address, certificate, key):
        self.folder = run.path("nginx")
        self.folder.mkdir()
        self.address = address
        self.origin_log, self.proxy_log = self.folder / "origin.log", self.folder / "proxy.log"
        www = run.path("www")
        tls = f"ssl_certificate {certificate};\n    ssl_certificate_key {key};"
        config = self.configure(f"""  proxy_cache_path {self.folder}/cache keys_zone=manifests:1m;
  log_format probe escape=none '$request_method $uri $status $bytes_sent $http_if_none_match';
  server {{
    listen {address}:443 ssl;
    listen {address}:80;
    {tls}
    access_log {self.origin_log} probe;
    root {www};
    location /fresh/ {{
      alias {www}/;
      add_header Cache-Control "max-age={MAX_AGE}";
    }}
  }}
  server {{
    listen {address}:8443 ssl;
    {tls}
    access_log {self.proxy_log} probe;
    location / {{
      proxy_pass http://{address}:80;
      proxy_cache manifests;
      proxy_cache_valid 200 10m;
    }}
  }}
""")
        self.start(run, config, 8443)

    def url(self, name):
        return "https://%s/%s" % (self.address, name)

    def proxied(self, name):
        return "https://%s:8443/%s" % (self.address, name)

    @staticmethod
    def lines(log):
        """The requests so far. nginx logs a request once it has ended on its side, a moment
        after the client has its answer."""
        time.sleep(0.2)
        return log.read_text().splitlines() if log.exists() else []

    def origin(self):
        return self.lines(self.origin_log)

    def proxy(self):
        return self.lines(self.proxy_log)


def conditional(line):
    """A logged 304: its bytes sent and the If-None-Match it answered."""
    sent, etag = line.split(" ", 4)[3:]
    return int(sent), etag


def scenario_cheap_check(run, args):
    """Three targets, each first installed from a 200: from the origin the repeat is a 304 of a
    few hundred bytes with no signature request, and an expired recorded manifest on a 304 still
    fails with the freeze text; within a max-age the repeat asks nothing and --refresh asks once
    (still conditional); a missing manifest or signature and an oversized manifest fail with their
    reasons; through the caching proxy the origin never hears of the repeat."""
    with_state(run)
    web = TlsNginx(run, args.address, args.tls_certificate, args.tls_key)
    signer = s.Signer(run.path("signer"))
    s.register(run, args)
    publisher = Publisher(run, web, signer)
    bin1 = publisher.file("tool-1.bin", 30 * 1024, 1)
    key = ["-P", signer.key_line]
    manifest = publisher.manifest(10, bin1)
    fresh = web.url("fresh/tool.json")
    proxied = web.proxied("tool.json")
    installed = "(verified: manifest tool 2.0.10 (serial 10) signed by key %s)" % signer.key_id

    def first(url, name):
        target = s.old_target(run, name)
        done = update(run, args, *key, "--manifest", url, str(target))
        check(done.returncode == 0 and installed in done.stdout and h.digest(target) == h.digest(bin1),
              "%s first: %s" % (name, outcome(done)))
        return target

    def current(url, target, *more):
        done = update(run, args, *key, *more, "--manifest", url, str(target))
        check(done.returncode == 0 and "is up to date" in done.stdout, "%s again: %s" % (target, outcome(done)))

    def entry(target):
        return json.loads(record_file(run).read_text())["targets"][str(target)]

    # From the origin: a 304, answered from the record.
    target = first(manifest, "origin.bin")
    etag = entry(target)["manifest-etag"]
    check(etag and entry(target)["manifest-url"] == manifest, "the record: %r" % entry(target))
    asked = len(web.origin())
    current(manifest, target)
    later = web.origin()[asked:]
    check(len(later) == 1 and later[0].startswith("GET /tool.json 304 "), "the repeat asked %r" % later)
    sent, answered = conditional(later[0])
    check(answered == etag and sent < 1024, "the 304: %r (ETag %s)" % (later[0], etag))

    # The recorded manifest expired: the 304 does not make it good again.
    stale = run.path("stale.json")
    stale.write_text(json.dumps(dict(json.loads(run.path("www", "tool.json").read_text()),
                                     expires=utc(NOW - 3600))))
    signer.sign(stale, comment(int(time.time()), "tool.json"))  # as if it were the served one
    record = json.loads(record_file(run).read_text())
    record["targets"][str(target)].update(manifest=stale.read_text(),
                                          **{"manifest-signature": run.path("stale.json.minisig").read_text()})
    record_file(run).write_text(json.dumps(record))
    asked = len(web.origin())
    done = update(run, args, *key, "--manifest", manifest, str(target))
    check(done.returncode == 1 and "the manifest expired on %s; the publisher has not re-signed it "
          "(freeze protection)" % utc(NOW - 3600) in done.stderr, "expired on a 304: " + outcome(done))
    later = web.origin()[asked:]
    check([line.split()[:3] for line in later] == [["GET", "/tool.json", "304"]], "expired asked %r" % later)

    # max-age: nothing asked within it; --refresh asks once, with the validator.
    target = first(fresh, "fresh.bin")
    check(entry(target)["manifest-max-age"] == MAX_AGE, "the record: %r" % entry(target))
    asked = len(web.origin())
    current(fresh, target)
    check(web.origin()[asked:] == [], "within max-age asked %r" % web.origin()[asked:])
    current(fresh, target, "--refresh")
    later = web.origin()[asked:]
    check(len(later) == 1 and later[0].startswith("GET /fresh/tool.json 304 ") and
          conditional(later[0])[1] == entry(target)["manifest-etag"], "--refresh asked %r" % later)

    # What the https fetch refuses, before the file is asked for.
    run.path("www", "nosig.json").write_text(run.path("www", "tool.json").read_text())
    run.path("www", "big.json").write_text(" " * (64 * 1024 + 1))
    refused = "the update check failed: "
    target = s.old_target(run, "refused.bin")
    for name, text in [
        ("missing.json", refused + "no manifest at %s (HTTP 404)" % web.url("missing.json")),
        ("nosig.json", refused + "Signature check failed: no signature at %s (HTTP 404)"
         % web.url("nosig.json.minisig")),
        ("big.json", refused + "no manifest from %s (" % web.url("big.json")),
    ]:
        done = update(run, args, *key, "--manifest", web.url(name), str(target))
        check(done.returncode == 1 and text in done.stderr and target.read_bytes() == b"old version",
              "%s: %s" % (name, outcome(done)))

    # Through the caching proxy: the repeat is the proxy's own 304.
    target = first(proxied, "proxied.bin")
    asked, through = len(web.origin()), len(web.proxy())
    current(proxied, target)
    check(web.origin()[asked:] == [], "the origin heard the repeat: %r" % web.origin()[asked:])
    later = web.proxy()[through:]
    check(len(later) == 1 and later[0].startswith("GET /tool.json 304 "), "the proxy answered %r" % later)
    kept = {"origin.bin", "fresh.bin", "proxied.bin", "refused.bin"}
    check(s.leftovers(run, kept) == [], "files left: %s" % s.leftovers(run, kept))
