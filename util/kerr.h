/* Errors: a KELERR is a heap-allocated error value with a type, a message
 * and a trace of (function, file, line) entries, one per level it crossed.
 * A null KELERR pointer means success. */
#ifndef KEL_UTIL_KERR_H
#define KEL_UTIL_KERR_H

#include "kel_api.h"
#include "kstring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Built-in error types. Further types are assigned by kerr_register. */
KEL_API extern int KERR_NOMEM;
KEL_API extern int KERR_IO;
KEL_API extern int KERR_PARSE;
KEL_API extern int KERR_SYSTEM;
KEL_API extern int KERR_ASSERT;

/* Prepares the error module; safe to call more than once. */
KEL_API KELERR *kerr_init(void);

/* Assigns a fresh type number to *type and records name for it. */
KEL_API KELERR *kerr_register(int *type, const char *name);

/* The name a type was registered under, or "Unknown" for none. */
KEL_API const char *kerr_type_name(int type);

/* New error of the given type, message formatted printf-style. When memory
 * is exhausted a preallocated KERR_NOMEM error is handed out instead, so a
 * caller always gets a non-null error back. */
KEL_API KELERR *kerr_raisef(const char *func, const char *file, int line,
                            int type, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* As kerr_raisef, with ": " and strerror(errno) appended to the message. */
KEL_API KELERR *kerr_raise_errnof(const char *func, const char *file, int line,
                                  int type, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Adds a trace entry and returns err; null passes through as null. The
 * trace keeps the func and file pointers, so they must outlive the error
 * (the KERR_* macros pass string literals). */
KEL_API KELERR *kerr_passf(const char *func, const char *file, int line,
                           KELERR *err);

/* The error's type and message; err must not be null. */
KEL_API int kerr_type(const KELERR *err);
KEL_API const char *kerr_message(const KELERR *err);

/* Non-zero when err is of type; 0 for null. */
KEL_API int kerr_match(const KELERR *err, int type);

/* When *err is of type: frees it, stores null, returns non-zero. */
KEL_API int kerr_handle(KELERR **err, int type);

/* Frees *err (if any) and stores null. */
KEL_API void kerr_ignore(KELERR **err);

/* Appends the message to str. */
KEL_API void kerr_error_string(const KELERR *err, STRING *str);

/* Appends the trace, innermost entry first, then the message. */
KEL_API void kerr_error_traceback(const KELERR *err, STRING *str);

/* Writes trace and message to stderr. */
KEL_API void kerr_log_error(const KELERR *err);

/* Shorthands; a source file first defines KERR_SOURCE as its own path
 * without the extension ("cgi/cgi_output" for cgi/cgi_output.cc). */
#define KERR_RAISE(type, ...) \
  kerr_raisef(__func__, KERR_SOURCE, __LINE__, (type), __VA_ARGS__)
#define KERR_RAISE_ERRNO(type, ...) \
  kerr_raise_errnof(__func__, KERR_SOURCE, __LINE__, (type), __VA_ARGS__)
#define KERR_PASS(err) kerr_pass_at(__func__, KERR_SOURCE, __LINE__, (err))

/* KERR_PASS's check inline: most errors passed up are null, and a null
 * needs no call. */
static inline KELERR *kerr_pass_at(const char *func, const char *file, int line,
                                   KELERR *err) {
  return err ? kerr_passf(func, file, line, err) : err;
}

#ifdef __cplusplus
}
#endif

#endif
