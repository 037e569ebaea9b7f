// Error values. An error owns its message; trace entries point at the
// function and file names the KERR_* macros pass (string literals), so
// passing an error upward rarely allocates.
#define KERR_SOURCE "util/kerr"
#include "util/kerr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/kalloc.h"
#include "util/kels_internal.h"

int KERR_NOMEM = 1;
int KERR_IO = 2;
int KERR_PARSE = 3;
int KERR_SYSTEM = 4;
int KERR_ASSERT = 5;

namespace {

struct KerrFrame {
  const char *func;
  const char *file;
  int line;
};

// Most errors cross few levels; their trace fits in the error itself.
constexpr int kInlineFrames = 8;

}  // namespace

struct kel_error {
  int type;
  char *message;
  int nframes;
  int maxframes;
  int lost;  // trace entries dropped because memory ran out
  KerrFrame *frames;
  KerrFrame inline_frames[kInlineFrames];
};

namespace {

// Handed out when an error cannot be allocated. It is shared, so it records
// no trace and is never freed.
char g_nomem_message[] = "out of memory";
KELERR g_nomem_error = {1, g_nomem_message, 0, 0, 0, nullptr, {}};

const char *const kBuiltinNames[] = {"NoMemoryError", "IOError", "ParseError",
                                     "SystemError", "AssertError"};
constexpr int kFirstRegistered = 6;

// Names of the types assigned by kerr_register, from kFirstRegistered on.
char **g_names = nullptr;
int g_nnames = 0;
int g_maxnames = 0;

void _add_frame(KELERR *err, const char *func, const char *file, int line) {
  if (err == &g_nomem_error) return;
  if (err->nframes == err->maxframes) {
    if (err->maxframes > (1 << 20)) {
      ++err->lost;
      return;
    }
    int max = err->maxframes * 2;
    void *p = err->frames == err->inline_frames
                  ? kel_malloc(sizeof(KerrFrame) * max)
                  : kel_realloc(err->frames, sizeof(KerrFrame) * max);
    if (!p) {
      ++err->lost;
      return;
    }
    if (err->frames == err->inline_frames)
      memcpy(p, err->inline_frames, sizeof err->inline_frames);
    err->frames = static_cast<KerrFrame *>(p);
    err->maxframes = max;
  }
  err->frames[err->nframes++] = {func, file, line};
}

// Takes over message (which may be null when formatting ran out of memory).
KELERR *_new_error(const char *func, const char *file, int line, int type,
                   char *message) {
  KELERR *err =
      message ? static_cast<KELERR *>(kel_malloc(sizeof(KELERR))) : nullptr;
  if (!err) {
    free(message);
    return &g_nomem_error;
  }
  err->type = type;
  err->message = message;
  err->nframes = 0;
  err->maxframes = kInlineFrames;
  err->lost = 0;
  err->frames = err->inline_frames;
  _add_frame(err, func, file, line);
  return err;
}

// Writes the traceback through put(text, data), which must not fail
// loudly: the same text goes to a STRING or straight to stderr. data is
// true for the texts that come from the error (file, function, message),
// which may hold request text; the rest is the trace's own layout.
template <class Put>
void _traceback(const KELERR *err, Put &&put) {
  char num[32];
  put("Traceback (innermost first):\n", false);
  for (int i = 0; i < err->nframes; ++i) {
    const KerrFrame &f = err->frames[i];
    snprintf(num, sizeof num, "%d", f.line);
    put("  File \"", false);
    put(f.file ? f.file : "?", true);
    put("\", line ", false);
    put(num, false);
    put(", in ", false);
    put(f.func ? f.func : "?", true);
    put("\n", false);
  }
  if (err == &g_nomem_error) put("  (no trace recorded: out of memory)\n", false);
  if (err->lost) {
    snprintf(num, sizeof num, "%d", err->lost);
    put("  (", false);
    put(num, false);
    put(" more entries lost: out of memory)\n", false);
  }
  put(kerr_type_name(err->type), true);
  put(": ", false);
  put(err->message, true);
  put("\n", false);
}

}  // namespace

KELERR *kerr_init(void) { return nullptr; }

KELERR *kerr_register(int *type, const char *name) {
  if (!type || !name) return KERR_RAISE(KERR_ASSERT, "kerr_register: null argument");
  if (g_nnames == g_maxnames) {
    int max = g_maxnames ? g_maxnames * 2 : 16;
    void *p = kel_realloc(g_names, sizeof(char *) * max);
    if (!p) return KERR_RAISE(KERR_NOMEM, "out of memory registering error type %s", name);
    g_names = static_cast<char **>(p);
    g_maxnames = max;
  }
  char *copy = kel_strdup(name);
  if (!copy) return KERR_RAISE(KERR_NOMEM, "out of memory registering error type %s", name);
  g_names[g_nnames] = copy;
  *type = kFirstRegistered + g_nnames++;
  return nullptr;
}

const char *kerr_type_name(int type) {
  if (type >= 1 && type < kFirstRegistered) return kBuiltinNames[type - 1];
  if (type >= kFirstRegistered && type - kFirstRegistered < g_nnames)
    return g_names[type - kFirstRegistered];
  return "Unknown";
}

KELERR *kerr_raisef(const char *func, const char *file, int line, int type,
                    const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *message = vsprintf_alloc(fmt, ap);
  va_end(ap);
  return _new_error(func, file, line, type, message);
}

KELERR *kerr_raise_errnof(const char *func, const char *file, int line,
                          int type, const char *fmt, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  char *text = vsprintf_alloc(fmt, ap);
  va_end(ap);
  char *message = text ? sprintf_alloc("%s: %s", text, strerror(saved)) : nullptr;
  free(text);
  return _new_error(func, file, line, type, message);
}

KELERR *kerr_passf(const char *func, const char *file, int line, KELERR *err) {
  if (err) _add_frame(err, func, file, line);
  return err;
}

int kerr_type(const KELERR *err) { return err->type; }

const char *kerr_message(const KELERR *err) { return err->message; }

int kerr_match(const KELERR *err, int type) { return err && err->type == type; }

int kerr_handle(KELERR **err, int type) {
  if (!kerr_match(*err, type)) return 0;
  kerr_ignore(err);
  return 1;
}

void kerr_ignore(KELERR **err) {
  KELERR *e = *err;
  *err = nullptr;
  if (!e || e == &g_nomem_error) return;
  if (e->frames != e->inline_frames) free(e->frames);
  free(e->message);
  free(e);
}

void kerr_error_string(const KELERR *err, STRING *str) {
  if (err) string_append(str, err->message);
}

void kerr_error_traceback(const KELERR *err, STRING *str) {
  if (!err) return;
  // An append that runs out of memory leaves the string as it was; the rest
  // of the trace is still appended as far as it fits.
  _traceback(err, [str](const char *text, bool) {
    KELERR *e = string_append(str, text);
    kerr_ignore(&e);
  });
}

void kerr_log_error(const KELERR *err) {
  if (!err) return;
  // In the log, what the error holds is escaped: a message that quotes
  // request text cannot end its line and forge the next log line.
  _traceback(err, [](const char *text, bool data) {
    if (data)
      kel_util::write_escaped_stderr(text);
    else
      fputs(text, stderr);
  });
  fflush(stderr);
}
