#!/usr/bin/python3
"""What a current check costs the origin, in bytes nginx sent (its access log's bytes_sent): a
signed manifest over https answered with a 304, the same within its Cache-Control max-age (no
request), a plain signed file's check (HEAD), and a manifest fetched whole
with its signature. zorvan-update and the server against nginx over https on loopback, in
interleaved rounds. Run by `bench/run --cheap-check` inside its namespaces."""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402  (the run's CA, the server)

CONF = """\
user root root;
daemon off;
worker_processes 1;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log warn;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  fastcgi_temp_path {work}/nginx/fastcgi;
  scgi_temp_path {work}/nginx/scgi;
  uwsgi_temp_path {work}/nginx/uwsgi;
  log_format sent "$bytes_sent $request_method $uri $status";
  access_log {work}/nginx/access.log sent;
  ssl_certificate {work}/tls/server.crt;
  ssl_certificate_key {work}/tls/server.key;
  server {{
    listen {address}:443 ssl;
    root {work}/www;
    location /fresh/ {{
      alias {work}/www/;
      add_header Cache-Control "max-age=3600";
    }}
  }}
}}
"""


class Origin:
    def __init__(self, work):
        (work / "nginx").mkdir()
        conf = work / "nginx" / "nginx.conf"
        conf.write_text(CONF.format(work=work, address=measure.ADDRESS))
        self.log = work / "nginx" / "access.log"
        self.process = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work / "nginx")],
                                        stdin=subprocess.DEVNULL)
        measure.wait_for_port(measure.ADDRESS, 443, self.process, "nginx")

    def lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def close(self):
        measure.end_process(self.process, measure.signal.SIGQUIT)


def main():
    args, work, build = measure.tls_bench_start(__doc__)
    programs = measure.Programs(args.build)
    www, app = work / "www", work / "app"
    www.mkdir()
    app.mkdir()
    env = dict(os.environ, HOME=str(work / "home"), XDG_STATE_HOME=str(work / "state"),
               LD_LIBRARY_PATH=programs.library_dir)
    (work / "home").mkdir()
    keys = work / "keys"
    keys.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "key.pub"), "-s", str(keys / "key.sec")],
                   check=True, capture_output=True)
    key = (keys / "key.pub").read_text().splitlines()[1]

    def sign(path):
        subprocess.run(["minisign", "-S", "-s", str(keys / "key.sec"), "-m", str(path)], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)

    body = os.urandom(1 << 20)
    (www / "tool.bin").write_bytes(body)
    sign(www / "tool.bin")
    manifest = {"format": 1, "name": "tool", "version": "1.0.1", "serial": 1,
                "expires": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400)),
                "file": {"url": "tool.bin", "size": len(body), "sha256": hashlib.sha256(body).hexdigest()}}
    (www / "tool.json").write_text(json.dumps(manifest))
    sign(www / "tool.json")
    base = f"https://{measure.ADDRESS}/"
    checks = {
        "manifest, 304": ["-P", key, "--manifest", base + "tool.json", str(app / "m.bin")],
        "manifest within max-age": ["-P", key, "--manifest", base + "fresh/tool.json", str(app / "f.bin")],
        "signed file (HEAD)": ["-P", key, base + "tool.bin", str(app / "s.bin")],
    }
    origin = Origin(work)
    zorvan = measure.Zorvan(programs.zorvan, env, work / "zorvan.log")
    sent = {name: [] for name in checks}
    full = []

    def check(arguments):
        before = len(origin.lines())
        done = subprocess.run([programs.update, *arguments], env=env, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise SystemExit(f"zorvan-update {' '.join(arguments)}: {done.stderr.strip()}")
        time.sleep(0.3)  # nginx logs a request once it has ended on its side
        return [line.split() for line in origin.lines()[before:]]

    try:
        for name, arguments in checks.items():  # the installs
            lines = check(arguments)
            if name == "manifest, 304":
                full.append(sum(int(f[0]) for f in lines if f[2].endswith((".json", ".json.minisig"))))
        for round_ in range(args.repeat):
            order = list(checks.items())
            for name, arguments in order if round_ % 2 == 0 else reversed(order):
                sent[name].append(sum(int(f[0]) for f in check(arguments)))
    finally:
        zorvan.close()
        origin.close()

    lines = ["## Bytes at the origin per current check (nginx over https on loopback)", "",
             f"nginx's bytes_sent for one up-to-date check by zorvan-update, median of {args.repeat} "
             "interleaved rounds (min-max); the full fetch is the first check's manifest and "
             "signature.", "",
             "| check | bytes at the origin | vs full manifest fetch |", "|---|---:|---:|"]
    rows = [(name, values) for name, values in sent.items()] + [("manifest fetched whole, with its signature", full)]
    for name, values in rows:
        middle = statistics.median(values)
        lines.append(f"| {name} | {middle:,.0f} ({min(values):,}-{max(values):,}) | "
                     f"{100 * middle / full[0]:.0f}% |")
    text = "\n".join(lines) + "\n"
    measure.publish(text, args.results)


if __name__ == "__main__":
    main()
