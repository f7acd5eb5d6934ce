#!/usr/bin/python3
"""Hostile and broken web servers through the real zorvan and zorvan-update: one table of
replies (status line, headers, body, pacing) and what must come of each: zorvan-update's exit
status and what it says, the target's bytes (never replaced by anything but the remote file),
and what is left beside it (nothing, or a rejected download kept private for inspection). The
server must neither hang nor go on writing after the case ends."""
import os
import stat
import subprocess
import time

import zorvan_harness as h

DATE = b"Tue, 15 Nov 1994 08:12:31 GMT"
OLD = b"the old program\n"
NEW = b"the new program\n" * 64
CHECKED = b"HTTP/1.0 200 OK\r\nLast-Modified: " + DATE + b"\r\nContent-Length: %d\r\n\r\n"


def reply(status, *headers, body=b""):
    head = b"HTTP/1.0 " + status + b"\r\n" + b"".join(line + b"\r\n" for line in headers)
    return head + b"\r\n" + body


def last_modified():
    return b"Last-Modified: " + DATE


class Endless:
    """A reply whose tail goes on until the client leaves (or the case's time is up)."""

    def __init__(self, head, piece):
        self.head, self.piece = head, piece


# label, replies per request in order (the last repeats), exit status, words in the output,
# whether the target takes NEW.
CASES = [
    ("404", [reply(b"404 Not Found", last_modified(), b"Content-Length: 9", body=b"not found")],
     1, "404 Not Found", False),
    ("500 page with Last-Modified",
     [reply(b"500 Internal Server Error", last_modified(), body=b"<html>oops</html>")],
     1, "500", False),
    ("301 with Last-Modified",
     [reply(b"301 Moved Permanently", last_modified(), b"Location: http://elsewhere/",
            body=b"moved")], 1, "301", False),
    ("304", [reply(b"304 Not Modified", last_modified())], 1, "304", False),
    ("empty 200", [reply(b"200 OK", last_modified(), b"Content-Length: 0")], 1,
     "Webserver rejection", False),
    ("200 with wrong size", [CHECKED % len(NEW) + NEW[:100]], 1, "Webserver rejection", False),
    ("header that never ends",
     [Endless(b"HTTP/1.0 200 OK\r\nLast-Modified: " + DATE + b"\r\n", b"X-Pad: " + b"p" * 90 + b"\r\n")],
     1, "failed", False),
    ("body past the checked size",
     [CHECKED % len(NEW) + NEW,
      Endless(b"HTTP/1.0 200 OK\r\nLast-Modified: " + DATE + b"\r\n\r\n", b"z" * 4096)],
     1, "Download stopped", False),
    ("a good reply", [CHECKED % len(NEW) + NEW], 0, "Updated", True),
]


class ScriptedPeer(h.RawPeer):
    """Answers the n-th request with the n-th reply of the case (the last one repeats)."""

    def __init__(self, address):
        self.replies, self.first = [], 0  # the case's replies; its first connection's number
        super().__init__(address)

    def answer(self, connection, number):
        answer = self.replies[min(number - self.first, len(self.replies) - 1)]
        with connection:
            connection.settimeout(5)
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = connection.recv(4096)
                    if not more:
                        return
                    data += more
                if isinstance(answer, Endless):
                    connection.sendall(answer.head)
                    deadline = time.monotonic() + 40
                    while time.monotonic() < deadline:
                        connection.sendall(answer.piece)
                else:
                    connection.sendall(answer)
            except OSError:
                return


def main():
    args = h.arguments(__doc__)
    folder = h.Folder("hostile-replies")
    peer = ScriptedPeer(args.address)
    bus = h.PrivateBus()
    env = h.environment(folder, args.library, bus)
    target = folder.app / "tool.exe"
    failures = []
    server = h.Zorvan(args.zorvan, env, folder.app, folder.root / "zorvan.log")
    url = "http://%s/tool.exe" % args.address
    dead = "http://%s/tool.exe" % args.address.rsplit(".", 1)[0] + ".250"
    # No server reached: the run is offline (75), not failed.
    extra = [("dead server", dead, 75, "", False),
             ("unresolvable host", "http://no-such-host.invalid/tool.exe", 75, "", False)]
    runs = [(label, url, status, words, takes, replies) for label, replies, status, words, takes
            in CASES] + [(label, u, status, words, takes, None) for label, u, status, words, takes
                         in extra]
    try:
        for label, where, expected, words, takes, replies in runs:
            if replies is not None:
                peer.replies, peer.first = replies, peer.arrivals
            target.write_bytes(OLD)
            os.chmod(target, 0o755)
            os.utime(target, (0, 0))
            # --http10: the table is of the first engine's replies and texts.
            client = subprocess.run([args.update, "--http10", where, str(target)], env=env, cwd=folder.app,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            said = client.stdout.decode(errors="replace").strip()
            print("  %-28s status %d: %s" % (label, client.returncode, said[-110:]))
            if client.returncode != expected:
                failures.append("%s: status %d, expected %d: %s" % (label, client.returncode,
                                                                   expected, said))
            if words not in said:
                failures.append("%s: %r not in %r" % (label, words, said))
            if "up to date" in said:
                failures.append("%s: said up to date" % label)
            if target.read_bytes() != (NEW if takes else OLD):
                failures.append("%s: the target holds %d other bytes" % (label, target.stat().st_size))
            if stat.S_IMODE(target.stat().st_mode) != 0o755:
                failures.append("%s: the target lost its permission bits" % label)
            time.sleep(0.3)  # a cancelled job's file goes after its report
            for left in folder.app.iterdir():
                mode = stat.S_IMODE(left.lstat().st_mode)
                # The version the last commit replaced is kept, with its own mode.
                if left == target or (left.name == ".tool.exe.previous" and mode == 0o755):
                    continue
                # A rejected download stays for a look, private.
                if "Webserver rejection" not in said or mode != 0o600:
                    failures.append("%s: %s left beside the target (mode %o, %d bytes)"
                                    % (label, left.name, mode, left.lstat().st_size))
                left.unlink()
            if not server.alive():
                failures.append("%s: zorvan is gone" % label)
                break
        print("hostile replies: %d cases, %d failures" % (len(runs), len(failures)))
    finally:
        server.stop()
        peer.close()
        bus.close()
        h.finish(folder, failures)


if __name__ == "__main__":
    main()
