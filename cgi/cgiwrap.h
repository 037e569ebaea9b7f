/* Gateway wrapper: every contact with the web server (environment, request
 * body, response stream) goes through these calls. In standard mode they
 * use the process environment, stdin and stdout; a host that embeds the
 * library installs callbacks with cgiwrap_init_emu, and each operation uses
 * its callback when one is set. Two more operations of the wrapper are
 * internal to the library, and only ever act in standard mode: the listing
 * of the process environment, which the import of the request's variables
 * uses instead of one getenv per variable while no getenv callback is set,
 * and positioned reads of standard input, which read a body spooled to a
 * regular file while no read callback is set. A host's callbacks see every
 * access that the operation they replace would make. */
#ifndef KEL_CGI_CGIWRAP_H
#define KEL_CGI_CGIWRAP_H

#include <stdarg.h>

#include "util/kel_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes placed in buf (at most buf_len), 0 at the end, negative on error. */
typedef int (*READ_FUNC)(void *host_data, char *buf, int buf_len);
/* 0 on success; the host formats the text itself. */
typedef int (*WRITEF_FUNC)(void *host_data, const char *fmt, va_list ap);
/* Bytes written; anything other than len is a failure. */
typedef int (*WRITE_FUNC)(void *host_data, const char *buf, int len);
/* A malloc'd copy of the value, or null when unset. */
typedef char *(*GETENV_FUNC)(void *host_data, const char *name);
/* 0 on success, non-zero when the host ran out of memory. */
typedef int (*PUTENV_FUNC)(void *host_data, const char *name,
                           const char *value);
/* 0 on success with *name and *value malloc'd, or *name left null past the
 * last variable; non-zero on failure. */
typedef int (*ITERENV_FUNC)(void *host_data, int index, char **name,
                            char **value);

/* Records the arguments of main (envp is held, not copied) and, unless
 * cgiwrap_init_emu ran before, clears the callbacks. When the body is read
 * from standard input and that is a pipe, asks for a 1 MiB pipe buffer
 * (F_SETPIPE_SZ; a refusal is ignored). */
KEL_API void cgiwrap_init_std(int argc, char **argv, char **envp);

/* Installs the host's callbacks (null ones mean standard behaviour for that
 * operation); later cgiwrap_init_std calls keep them. */
KEL_API void cgiwrap_init_emu(void *host_data, READ_FUNC read_cb,
                              WRITEF_FUNC writef_cb, WRITE_FUNC write_cb,
                              GETENV_FUNC getenv_cb, PUTENV_FUNC putenv_cb,
                              ITERENV_FUNC iterenv_cb);

/* *value receives a malloc'd copy of the variable, or null when unset.
 * KERR_NOMEM when the copy cannot be made. */
KEL_API KELERR *cgiwrap_getenv(const char *name, char **value);

/* Sets a variable. KERR_NOMEM on failure. */
KEL_API KELERR *cgiwrap_putenv(const char *name, const char *value);

/* The variable at index (from 0): *name and *value receive malloc'd
 * copies, or both null past the end or at an entry without "=".
 * KERR_SYSTEM when the host's callback fails, KERR_NOMEM for a copy. */
KEL_API KELERR *cgiwrap_iterenv(int index, char **name, char **value);

/* Formatted response text. KERR_IO "writef_cb returned %d" (the callback's
 * result) when the host's callback fails. */
KEL_API KELERR *cgiwrap_writef(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
KEL_API KELERR *cgiwrap_writevf(const char *fmt, va_list ap);

/* Raw response bytes (len >= 0). KERR_IO when fewer were written:
 * "write_cb returned %d<%d" (the callback's result, len) from the host's
 * callback, "fwrite returned %d<%d" with the system error text otherwise. */
KEL_API KELERR *cgiwrap_write(const char *buf, int len);

/* One read of at most buf_len body bytes; *read_len receives the count (0 at
 * the end, negative when the host's callback failed). A buf_len of 0 or
 * less gives 0 without a read: the host's callback is never called then. */
KEL_API void cgiwrap_read(char *buf, int buf_len, int *read_len);

#ifdef __cplusplus
}
#endif

#endif
