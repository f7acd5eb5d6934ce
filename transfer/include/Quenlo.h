/* Quenlo: HTTP/1.0 downloads into a file or into memory.
 *
 * Engines: a URL without a scheme goes to the HTTP/1.0 engine through every export, an https://
 * one to the libcurl engine through every export. An http:// URL goes to the HTTP/1.0 engine
 * through the first exports (HTTPDownload ... WEBResponse) and to the libcurl engine through the
 * options exports (QuenloDownloadAsync, QuenloRemoteInfo).
 *
 * Ownership: every text passed in is read during the call only (NULL reads as ""). A HostString
 * returned to the caller is owned by the caller and released with SysFreeString. Texts passed to
 * a callback or a window are valid during that call only; copy them with GetString.
 */
#ifndef QUENLO_H
#define QUENLO_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUENLO_API __attribute__((visibility("default")))
#else
#define QUENLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes with their int32 byte length stored just before them and one zero byte after them.
 * May hold zero bytes. */
typedef char *HostString;
QUENLO_API HostString SysAllocStringByteLen(const char *bytes,
                                            uint32_t length); /* bytes NULL: zero-filled */
QUENLO_API uint32_t SysStringByteLen(HostString s);           /* NULL gives 0 */
QUENLO_API void SysFreeString(HostString s);                  /* NULL is a no-op */

typedef int32_t (*ErrorCallback)(int32_t handle, const char *message, int32_t length);
typedef int32_t (*ProgressCallback)(int32_t handle, int32_t total, int32_t received,
                                    int32_t *cancel);
typedef int32_t (*DoneCallback)(int32_t handle);
typedef int32_t (*DoneDataCallback)(int32_t handle, const char *body, int32_t length);

/* Blocking download into localFile. 0 on success; 101, 102, 103, 106 or an error number. A
 * URL with a control byte (below 32, or 127) sends nothing and gives 101. An old file at
 * localFile (a link there is removed itself) goes before the request; only a regular file is
 * written (a folder, FIFO or device there gives 103). A Basic challenge is answered once: on the
 * same connection, or on a new one when the server says "Connection: close" or has closed. */
QUENLO_API int32_t HTTPDownload(const char *url, const char *localFile, const char *user,
                                const char *password);

/* Size from Content-Length, or 0/102/error number. *lastModified is replaced (the old string
 * freed) only when the reply's header holds a Last-Modified line. A URL with a control byte
 * (below 32, or 127) sends nothing and gives 0, as a host that does not resolve. */
QUENLO_API int32_t HTTPRemoteFileInfo(const char *url, HostString *lastModified);

/* The remote file check, which tells every outcome apart. A Basic challenge is answered with
 * user and password as HTTPDownload answers it.
 *
 * result >= 0: success, the size from Content-Length (0 without one). For http:// (or no
 *   scheme) the reply's status line says 200 and its whole header block came in its first
 *   block; for https:// the reply is 2xx. *lastModified is replaced with the Last-Modified value
 *   when the header has one, and left as it is when it has none.
 * result < 0: failure, -(error number), and *lastModified is replaced with the reason in words
 *   (never the password or its encoded form):
 *   -101  the URL holds a control byte ("Invalid URL: ..."), or the host name does not resolve
 *   -102  no connection ("connection refused", "the connection failed to open: ...")
 *   -24   "no reply within 15 seconds"
 *   -57   "the connection failed (network failure)"
 *   -7    "out of memory"
 *   -106  a reply that is not usable: its status line as sent (printable bytes only, at most 200
 *         of them, e.g. "HTTP/1.0 404 Not Found"), "the reply header did not end in its first
 *         block", "the server closed the connection without a reply", ...
 *   -110 to -114  https:// failures, with the texts of their error reports ("HTTP 404", "TLS: ...")
 * A Content-Length beyond 2147483647 is -106. lastModified may be NULL (nothing is written). */
QUENLO_API int32_t HTTPRemoteFileInfoAuth(const char *url, const char *user, const char *password,
                                          HostString *lastModified);

/* Starts a job on a worker thread and returns its handle; reports arrive on that thread. */
QUENLO_API int32_t HTTPDownloadAsync(const char *url, const char *localFile, const char *user,
                                     const char *password, ErrorCallback onError,
                                     ProgressCallback onProgress, DoneCallback onDone);

/* As HTTPDownloadAsync, reporting by window texts (see CreateTextWindow). */
QUENLO_API int32_t HTTPDownloadAsync1(const char *url, const char *localFile, const char *user,
                                      const char *password, intptr_t errorWindow,
                                      intptr_t progressWindow, intptr_t doneWindow);

/* Fetches url into memory. Targets are windows when mode is 1, callbacks otherwise; a mode
 * other than 0 and 1 reports the body through a DoneDataCallback. */
QUENLO_API int32_t WEBResponse(const char *url, const char *user, const char *password,
                               intptr_t errorTarget, intptr_t progressTarget, intptr_t doneTarget,
                               int32_t mode);

/* -1 asks window jobs to stop (stored as -100); another value is a pending request. Returns 0. */
QUENLO_API int32_t CancelJobs(int32_t value);

/* A new HostString with exactly length bytes from address; "" for NULL or length <= 0. */
QUENLO_API HostString GetString(const char *address, int32_t length);

/* The log hook: discards its text. */
QUENLO_API void DoLog(const char *text);

/* Entry routine; run with reason 1 when the library is loaded. 1 for reasons 0 to 3, else 0. */
QUENLO_API int32_t LIBMAIN(void *instance, int32_t reason, void *reserved);

/* Window texts: a host window is a receiver of texts that the host registers. A text is delivered
 * synchronously on the job's thread and is valid during the call only. */
typedef void (*WindowTextProc)(void *context, intptr_t window, const char *text);
QUENLO_API intptr_t CreateTextWindow(WindowTextProc proc,
                                     void *context); /* 0: NULL proc, no memory */
QUENLO_API void DestroyTextWindow(intptr_t window);  /* later texts to it are dropped */

/* The per-job options of the pair of exports below, all honoured for http:// and https:// URLs
 * (the libcurl engine); a URL without a scheme takes cancel, maxBytes and onLine only (see
 * QuenloDownloadAsync). Every struct begins with its own size: set it
 * to sizeof of the struct you built against. A smaller one (an older caller) is read up to its
 * size, the rest as zero; a larger one than this library knows is refused (101). A member left 0
 * or NULL is not set. Sizes are 64-bit throughout. */
typedef struct QuenloOptions {
  uint32_t size;
  const char *proxy;       /* replaces the environment's proxy ("http://host:port") */
  const char *noProxy;     /* hosts reached without the proxy */
  const char *caFile;      /* https: this bundle is trusted instead of the system's; plain
                              http ignores it */
  const char *ifNoneMatch; /* request validators, sent as they are */
  const char *ifModifiedSince;
  int64_t resumeFrom;  /* > 0 asks "Range: bytes=N-"; a 206 continues localFile at N,
                          a 200 starts it again */
  const char *ifRange; /* sent with resumeFrom */
  const char *ranges;  /* "0-99,200-299"; the 206 body is written as sent (one part,
                          or multipart/byteranges: QuenloReply.contentType says) */
  int64_t maxBytes;    /* > 0: a body past it fails (114) */
  int32_t *cancel;     /* caller-owned word, read at every block: nonzero ends the job as
                          "Transfer cancelled" */
  void (*onLine)(void *context, const char *line); /* each request line and status line, never a
                                                      credential */
  void *lineContext;
} QuenloOptions;

/* What a reply's header said. Texts are empty when the header had none (or were cut to fit). */
typedef struct QuenloReply {
  uint32_t size;
  int32_t status;        /* the final HTTP status */
  int64_t contentLength; /* -1: none */
  char etag[256];
  char lastModified[64];
  char contentType[256];
  char contentRange[128];
  int32_t retryAfter; /* seconds (an HTTP-date turned into seconds from now); -1 none */
  int32_t maxAge;     /* Cache-Control max-age in seconds; -1 none */
} QuenloReply;

typedef struct QuenloCallbacks {
  uint32_t size;
  ErrorCallback onError; /* the final report of a failure */
  int32_t (*onProgress)(int32_t handle, int64_t total, int64_t received, int32_t *cancel);
  DoneCallback onDone;         /* the final report of a download into localFile */
  DoneDataCallback onDoneData; /* the final report of localFile NULL or "": the body in memory */
  void (*onReply)(int32_t handle,
                  const QuenloReply *reply); /* once, when the header is in; a
                                                 failing status too, before onError */
} QuenloCallbacks;

/* As HTTPDownloadAsync, with options and 64-bit sizes: the job's handle, or -1 when no job could
 * start, or -101 when callbacks is NULL or larger than this library knows (nothing starts).
 * Reports arrive on the job's thread: onReply, onProgress per block, then exactly one of onError
 * ("Invalid option: ...", "HTTP 404", "unexpected Content-Encoding: gzip", "Timeout: ...",
 * "Transfer cancelled", ...) and onDone/onDoneData. A cancelled or refused job (a failing status,
 * a body past maxBytes) leaves no part of the body at localFile, removed before its final report;
 * a failure on the way (a time-out, a reset) keeps the bytes that arrived, for a resume.
 * An https:// or http:// URL (any case, any port) goes to the libcurl engine with every option:
 * the path's case kept, any Basic realm answered, redirects followed but never from https back
 * to http ("Redirect: ..."), and an old file at localFile untouched unless a 2xx body begins. A
 * URL without a scheme stays on the HTTP/1.0 engine: it honours cancel, maxBytes and onLine and
 * refuses every other option ("Invalid option: proxy is not supported for http://"); with no
 * option set it sends the same bytes as HTTPDownloadAsync, and fails a status other than 2xx
 * ("HTTP 404") and an unasked Content-Encoding. (The other exports keep http:// on the HTTP/1.0
 * engine.) */
QUENLO_API int32_t QuenloDownloadAsync(const char *url, const char *localFile, const char *user,
                                       const char *password, const QuenloOptions *options,
                                       const QuenloCallbacks *callbacks);

/* A look at a remote file, as HTTPRemoteFileInfoAuth, with options: 0 on success with *reply
 * filled (a 304 to a validator is a success: reply->status says 304); else -(number) as
 * HTTPRemoteFileInfoAuth gives them, *detail replaced with the reason in words, and *reply filled
 * when a reply arrived (a 503's Retry-After, say). reply and detail may be NULL. http:// and
 * https:// URLs are looked at by the libcurl engine (HEAD, or a GET of the first byte when HEAD
 * is refused); for a URL without a scheme only onLine-free looks without options are made (any
 * set option is -101). */
QUENLO_API int32_t QuenloRemoteInfo(const char *url, const char *user, const char *password,
                                    const QuenloOptions *options, QuenloReply *reply,
                                    HostString *detail);

/* Gives back what finished https transfers keep for the next ones: the idle handles with their
 * open connections, the process's parsed copy of the CA bundle, and, when no https transfer runs,
 * the TLS sessions and name lookups they share. Running transfers are untouched; the next transfer
 * opens a new connection. Safe at any time from any thread. Returns how many idle handles it
 * released. A host that goes idle calls it before returning freed memory to the system
 * (malloc_trim). */
QUENLO_API int32_t QuenloReleaseIdle(void);

#ifdef __cplusplus
}
#endif

#endif /* QUENLO_H */
