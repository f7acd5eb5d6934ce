#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target into corpus/TARGET/ (run from anywhere)."""
import hashlib
import pathlib
import struct

here = pathlib.Path(__file__).resolve().parent
CRLF = b"\r\n"
CHALLENGE = b'WWW-Authenticate: Basic realm="UempxItueh"'
DATE = b"Tue, 15 Nov 1994 08:12:31 GMT"
OK = b"HTTP/1.0 200 OK\r\n"
# Made by minisign for signature_fuzz.cpp's file and key (the secret key was not kept).
PUBLIC_KEY = (b"untrusted comment: minisign public key 406FA43CE6F4F8AF\n"
              b"RWSv+PTmPKRvQCluWoCbQnQ23G1sDQGSohNtL4tOf2XzdfFRYO7YAhHH\n")
HASHED_SIGNATURE = (
    b"untrusted comment: signature from minisign secret key\n"
    b"RUSv+PTmPKRvQJxRoJwLw+WKNkCzWAo/yrTO3/tiPJPNsY24MWPB6ERjpm+BaZfIvfwVtdQEfg3EOM8/U7vOO5W5aPq/36ixMAE=\n"
    b"trusted comment: fuzz seed\n"
    b"2GR3dxkgyRqqISxmPMXLRQVVq1NhvKmUXPBYV97c9W3IboEA7TWd/L/oiR8cRIDW0gk32Njb0NXq29Xtk6udDw==\n")
LEGACY_SIGNATURE = (
    b"untrusted comment: signature from minisign secret key\n"
    b"RWSv+PTmPKRvQNp5nX+xOimQiGlYMOWTCQZbYxN4CBeOL7rc5dYFgEbZTSwczNvgfcHNSdNMaiVKvZZiZDVOek6BAcHSwNsaggc=\n"
    b"trusted comment: fuzz seed\n"
    b"TgZw1J/iPGwmN4M+vncpYvY045lAOQrYF4UHYnWTpB4m5CldlpcoiyyXuCHu8b3sDkrk8fj663MORnOixQKODA==\n")


def reply_script(*blocks):
    """A reply target input: each block with its two-byte length before it."""
    return b"".join(struct.pack("<H", len(b)) + b for b in blocks)


seeds = {
    "split_url": [b"Server/Dir/Setup.EXE", b"HTTP://Server/Dir/Setup.EXE", b"ftp://host/x",
                  b"http://", b"http://host", b"Server:81/x", b"", b"http://h/\x80\x8e\x8f\x90\x99\x9a\xa5",
                  b"http://www.example.com/Path/To/File%20Name.EXE?q=A"],
    "header_cut": [OK + b"Content-Length: 5\r\n\r\nhello", b"0123456789", b"\r\n\r\n", b"ab",
                   OK + CRLF, b"\r\n\r\n\r\n\r\n", OK + b"X: y\r\n\r\n" + b"b" * 4000],
    "expected_length": [struct.pack("<i", p) + h for p, h in [
        (0, b"Content-Length: 512\r\nX: y"), (9, b"Content-length: 512\r\n"),
        (0, b"Content-Length: 2147483648\r\n"), (0, b"Content-Length: -12.5\r\n"),
        (0, b"Content-Length: \t\n 99.5xyz"), (0, b"Content-Length: 1e3\r\n"),
        (5, b"Content-Length: \r\nContent-Length: 7"), (0, b"Content-Length: 2147483647.5"),
        (0, b"Content-Length: " + b"9" * 400)]],
    "last_modified": [flag + h for flag, h in [
        (b"\x01", OK + b"Last-Modified: " + DATE + b"\r\nContent-Length: 3"),
        (b"\x01", OK + b"Last-Modified: " + DATE), (b"\x00", OK + b"Last-Modified: " + DATE),
        (b"\x01", OK + b"last-modified: " + DATE + CRLF), (b"\x01", b"Last-Modified:  " + DATE + b" \r\n"),
        (b"\x01", b"Last-Modified: \r\n"), (b"\x00", b"Last-Modified: Last-Modified: x\r\n")]],
    "challenge": [b"HTTP/1.0 401 Unauthorized\r\n" + CHALLENGE, CHALLENGE.lower(),
                  b'WWW-Authenticate: Basic realm=UempxItueh', b'WWW-Authenticate: Basic realm="Other"',
                  b"X: 1\r\n" + CHALLENGE + b"\r\nY: 2", b"",
                  b"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + CHALLENGE,
                  b"HTTP/1.1 401\r\nconnection: keep-alive, CLOSE\r\n" + CHALLENGE + b"\r\nX: y"],
    "check_reply": [OK + b"Content-Length: 5\r\nLast-Modified: " + DATE + b"\r\n\r\nhello",
                    b"HTTP/1.1 200\r\n\r\n", b"HTTP/1.0 404 Not Found\r\n\r\n",
                    b"HTTP/1.1 301 Moved Permanently\r\nLast-Modified: " + DATE + b"\r\n\r\n",
                    OK + b"Content-Length: 5\r\n", b"HTTP/1.0 500 \x1b[31m\xff\r\n\r\n",
                    OK + b"Content-Length: 2147483648\r\n\r\n", b"<html>", b""],
    "base64": [b"", b"a", b"ab", b"abc", b"user:password", b":", bytes(range(256)),
               b"Aladdin:open sesame"],
    "remote_time": [DATE, b"Sun, 06 Nov 1994 08:49:37 GMT", b"Thu, 01 Jan 1970 00:00:00 GMT",
                    b"Mon, 29 Feb 2016 23:59:59 GMT", b"Tue, 29 Feb 2015 12:00:00 GMT",
                    b"Fri, 31 Dec 9999 23:59:59 GMT", b"Sat, 1 Jan 1601 0:00:00 GMT",
                    b"Sunday, 06-Nov-94 08:49:37 GMT", b"Sun Nov  6 08:49:37 1994", b"", b"GMTGMTGMT",
                    b"Wed,  15 Nov 1994 08:12:31  GMT  ", b"Tue, 15 Nov 1994 24:00:00 GMT"],
    "signature": [HASHED_SIGNATURE, LEGACY_SIGNATURE, HASHED_SIGNATURE.replace(b"\n", b"\r\n"),
                  HASHED_SIGNATURE.replace(b"fuzz seed", b"fuzz seeds"), PUBLIC_KEY, PUBLIC_KEY.split(b"\n")[1],
                  b"0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", b"", b"\n\n"],
    "reply": [
        reply_script(OK + b"Content-Length: 5\r\n\r\nhel", b"lo", b""),
        reply_script(b"HTTP/1.0 401 Unauthorized\r\n" + CHALLENGE + b"\r\n\r\ndenied",
                     OK + b"Content-Length: 2\r\n\r\nok", b""),
        reply_script(OK + b"Content-Length: 9\r\n\r\n", b"never read", b""),
        reply_script(b"HTTP/1.0 401 Unauthorized\r\n" + CHALLENGE + b"\r\n\r\n", b""),
        reply_script(b"HTTP/1.0 401 Unauthorized\r\n" + CHALLENGE + b"\r\n\r\n",
                     b"HTTP/1.0 401 Unauthorized\r\n" + CHALLENGE + b"\r\n\r\nagain", b"x", b""),
        reply_script(b"0123456789", b"more", b""),
        reply_script(OK + b"Content-Length: 8192\r\n\r\n" + b"a" * 4000, b"b" * 4096, b"c" * 96, b""),
        reply_script(b"HTTP/1.0 404 Not Found\r\nContent-Length: 512\r\n\r\n" + b"<html>" * 30, b""),
        reply_script(b"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + CHALLENGE + b"\r\n\r\n",
                     OK + b"Content-Length: 2\r\n\r\nok", b""),
    ],
}


def chunk_index(file_size, lengths, magic=b"ZVCHUNK\n", version=1, parameters=(16384, 65536, 262144)):
    """A chunk index (version 1 layout) naming these chunk lengths, each with a made-up hash."""
    head = magic + struct.pack("<IIIIQQ", version, *parameters, file_size, len(lengths))
    return head + b"".join(struct.pack("<I", n) + hashlib.blake2b(bytes([i]), digest_size=32).digest()
                           for i, n in enumerate(lengths))


seeds["chunk_index"] = [
    chunk_index(0, []),
    chunk_index(100, [100]),
    chunk_index(16384 + 262144 + 5, [16384, 262144, 5]),
    chunk_index(200000, [70000, 65000, 65000]),
    chunk_index(100, [100], version=2),
    chunk_index(100, [99]),
    chunk_index(20000, [10000, 10000]),
]

for target, inputs in seeds.items():
    folder = here / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for data in inputs:
        (folder / ("seed-" + hashlib.sha1(data).hexdigest()[:12])).write_bytes(data)
