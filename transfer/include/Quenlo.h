/* Quenlo: HTTP/1.0 downloads into a file or into memory.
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
QUENLO_API HostString SysAllocStringByteLen(const char *bytes, uint32_t length); /* bytes NULL: zero-filled */
QUENLO_API uint32_t SysStringByteLen(HostString s);                              /* NULL gives 0 */
QUENLO_API void SysFreeString(HostString s);                                     /* NULL is a no-op */

typedef int32_t (*ErrorCallback)(int32_t handle, const char *message, int32_t length);
typedef int32_t (*ProgressCallback)(int32_t handle, int32_t total, int32_t received, int32_t *cancel);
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
QUENLO_API intptr_t CreateTextWindow(WindowTextProc proc, void *context); /* 0: NULL proc, no memory */
QUENLO_API void DestroyTextWindow(intptr_t window); /* later texts to it are dropped */

#ifdef __cplusplus
}
#endif

#endif /* QUENLO_H */
