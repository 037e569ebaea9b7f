/* board.cgi: a small message board with attachments, written the way an
 * application on kelcgi usually is.
 *
 *   GET  board.cgi               the form and the messages, newest first
 *   POST board.cgi               stores a message and its attachments,
 *                                remembers the poster's name in a cookie and
 *                                redirects back to the board
 *   GET  board.cgi/file?m=ID&f=N attachment N of message ID, as a download
 *
 * Settings come from the environment (set them in the web server's
 * configuration): BOARD_DATA_DIR, the data directory (default chosen at build
 * time, under the build tree); BOARD_TEMPLATES, the directory of board.tpl;
 * BOARD_MAX_ATTACHMENT, the largest attachment in bytes (default 1 MiB);
 * BOARD_SECRET_FILE, the key that signs the form's cookie (default
 * DATA/secret.key; make it with head -c 32 /dev/urandom, mode 600).
 *
 * A post must come from the board's own page: the library refuses one
 * that another site's page makes (cgi_csrf_check), and the form carries
 * the token that a browser without the headers that say so posts back.
 *
 * One directory per message, named by an eight-digit number:
 *   meta   "time T", "name NAME" and one "file N SIZE TYPE NAME" line per
 *          attachment
 *   text   the message as posted
 *   0, 1.. the attachments, under names the board chooses; the name the
 *          browser sent is only shown and offered as the download's name
 * A message becomes visible when its meta file is renamed into place, so a
 * reader never sees half of one. Uploads wait in DATA/tmp while the request
 * runs; the library removes them when the request ends. */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <stdarg.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "cgi/date.h"
#include "cgi/rfc2388.h"

#define KERR_SOURCE "board"

#ifndef BOARD_DEFAULT_DATA_DIR
#define BOARD_DEFAULT_DATA_DIR "board-data"
#endif
#ifndef BOARD_DEFAULT_TEMPLATES
#define BOARD_DEFAULT_TEMPLATES "."
#endif

enum {
  MAX_NAME = 80,          /* bytes of a poster's name */
  MAX_TEXT = 10000,       /* bytes of a message */
  MAX_ATTACHMENTS = 3,    /* the form's file inputs */
  MAX_FILE_NAME = 200,    /* bytes of an attachment's shown name */
  MAX_TYPE = 100,         /* bytes of a media type */
  SHOWN_MESSAGES = 50,    /* newest messages on the page */
  MAX_FIELD = 65536,      /* bytes of a form field (the library's limit) */
  MAX_PARTS = 16,         /* parts of a post: the form has five */
  MAX_DIR = 1024,         /* bytes of the data and template directories */
  PATH_BYTES = MAX_DIR + 64,
};

typedef struct {
  char *data_dir;
  char *templates;
  char *secret_file;
  long max_attachment;
} SETTINGS;

/* ---- Small helpers ---- */

/* Paths are one of the two directories (at most MAX_DIR bytes, checked
 * when the settings are read) and a short tail of the board's own, so they
 * always fit PATH_BYTES; keys are short likewise. */
static void fill(char *buf, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void fill(char *buf, size_t len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

/* *value receives a malloc'd copy of the variable, or of dflt when it is
 * unset or empty. */
static KELERR *setting(const char *name, const char *dflt, char **value) {
  KELERR *err = cgiwrap_getenv(name, value);
  if (err) return KERR_PASS(err);
  if (*value && **value) return NULL;
  free(*value);
  *value = strdup(dflt);
  if (!*value) return KERR_RAISE(KERR_NOMEM, "Unable to copy setting %s", name);
  return NULL;
}

static KELERR *load_settings(SETTINGS *s) {
  char *limit = NULL;
  KELERR *err = setting("BOARD_DATA_DIR", BOARD_DEFAULT_DATA_DIR, &s->data_dir);
  if (!err) err = setting("BOARD_TEMPLATES", BOARD_DEFAULT_TEMPLATES, &s->templates);
  if (!err) err = setting("BOARD_MAX_ATTACHMENT", "1048576", &limit);
  if (!err && (strlen(s->data_dir) > MAX_DIR || strlen(s->templates) > MAX_DIR))
    err = KERR_RAISE(KERR_ASSERT, "BOARD_DATA_DIR and BOARD_TEMPLATES may hold at most %d bytes", MAX_DIR);
  if (!err) {
    char key[PATH_BYTES];
    fill(key, sizeof key, "%s/secret.key", s->data_dir);
    err = setting("BOARD_SECRET_FILE", key, &s->secret_file);
  }
  if (!err) {
    s->max_attachment = strtol(limit, NULL, 10);
    if (s->max_attachment <= 0) err = KERR_RAISE(KERR_ASSERT, "BOARD_MAX_ATTACHMENT must be a positive number, not %s", limit);
  }
  free(limit);
  return err ? KERR_PASS(err) : NULL;
}

static KELERR *make_dir(const char *path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return NULL;
  return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to create directory %s", path);
}

/* "1.5 MB", "12.0 KB", "300 bytes". */
static void size_text(long size, char *buf, size_t len) {
  if (size >= 1048576)
    snprintf(buf, len, "%.1f MB", size / 1048576.0);
  else if (size >= 1024)
    snprintf(buf, len, "%.1f KB", size / 1024.0);
  else
    snprintf(buf, len, "%ld byte%s", size, size == 1 ? "" : "s");
}

/* Control characters (line ends and tabs included) become spaces, so the
 * text fits on one line of a meta file. */
static void flatten(char *text) {
  for (unsigned char *p = (unsigned char *)text; *p; p++)
    if (*p < 0x20 || *p == 0x7f) *p = ' ';
}

/* Cuts text to at most max bytes without splitting a UTF-8 sequence. */
static void cut_utf8(char *text, size_t max) {
  size_t len = strlen(text);
  if (len <= max) return;
  while (max > 0 && ((unsigned char)text[max] & 0xc0) == 0x80) max--;
  text[max] = '\0';
}

/* An attachment keeps its type only when the type is one a browser shows
 * without running anything: HTML, SVG and the XML types could carry
 * script that runs on the board's own origin, so they, and every type not
 * listed here, are stored and served as application/octet-stream. The
 * type is compared without letter case and without parameters. */
static const char *safe_type(const char *type) {
  static const char *const kSafe[] = {
      "text/plain", "text/csv",        "image/png",       "image/jpeg",
      "image/gif",  "image/webp",      "application/pdf", "application/zip",
      "audio/mpeg", "audio/ogg",       "video/mp4",       "video/webm",
  };
  static const char kFallback[] = "application/octet-stream";
  if (!type) return kFallback;
  size_t len = strcspn(type, "; \t");
  for (size_t i = 0; i < sizeof kSafe / sizeof kSafe[0]; i++)
    if (strlen(kSafe[i]) == len && strncasecmp(type, kSafe[i], len) == 0) return kSafe[i];
  return kFallback;
}

/* The name to show for an upload: what follows the last "/" or "\" of the
 * name the browser sent (some send a whole path), on one line, at most
 * MAX_FILE_NAME bytes; "attachment" when nothing is left. The result is
 * only ever shown and offered as a download name, never used as a path. */
static char *shown_file_name(const char *sent) {
  const char *base = sent;
  for (const char *p = sent; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  char *copy = strdup(*base ? base : "attachment");
  if (!copy) return NULL;
  flatten(copy);
  cut_utf8(copy, MAX_FILE_NAME);
  char *start = kels_strip(copy);
  memmove(copy, start, strlen(start) + 1);
  if (!*copy) strcpy(copy, "attachment"); /* "attachment" fits: the copy held a non-empty name */
  return copy;
}

/* ---- The store ---- */

static int is_message_dir(const struct dirent *entry) {
  const char *n = entry->d_name;
  if (strlen(n) != 8) return 0;
  for (int i = 0; i < 8; i++)
    if (!isdigit((unsigned char)n[i])) return 0;
  return 1;
}

/* The message directories, oldest first (their names sort by number). */
static KELERR *list_messages(const SETTINGS *s, struct dirent ***list, int *count) {
  *count = scandir(s->data_dir, list, is_message_dir, alphasort);
  if (*count < 0) {
    *count = 0;
    *list = NULL;
    if (errno == ENOENT) return NULL;
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to list %s", s->data_dir);
  }
  return NULL;
}

static void free_list(struct dirent **list, int count) {
  for (int i = 0; i < count; i++) free(list[i]);
  free(list);
}

/* Reads the whole file at path (at most max bytes) into str. */
static KELERR *read_file(const char *path, long max, STRING *str) {
  FILE *fp = fopen(path, "rb");
  if (!fp) return KERR_RAISE_ERRNO(KERR_IO, "Unable to open %s", path);
  KELERR *err = NULL;
  char buf[8192];
  size_t n;
  while (!err && (n = fread(buf, 1, sizeof buf, fp)) > 0) {
    if ((long)(str->len + n) > max)
      err = KERR_RAISE(KERR_IO, "%s is larger than %ld bytes", path, max);
    else
      err = string_appendn(str, buf, (int)n);
  }
  if (!err && ferror(fp)) err = KERR_RAISE_ERRNO(KERR_IO, "Unable to read %s", path);
  fclose(fp);
  return err ? KERR_PASS(err) : NULL;
}

/* Reads the meta file of message id into the tree below prefix: Name,
 * Time and Files.N.{Name,Type,Bytes,Size}. *found is 0 for a
 * message that has no meta file (yet). */
static KELERR *load_meta(const SETTINGS *s, HDF *hdf, const char *id, const char *prefix,
                         int *found) {
  char path[PATH_BYTES];
  fill(path, sizeof path, "%s/%s/meta", s->data_dir, id);
  *found = 0;
  FILE *fp = fopen(path, "r");
  if (!fp) {
    if (errno == ENOENT) return NULL;
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to open %s", path);
  }
  *found = 1;
  HDF *node = NULL;
  KELERR *err = hdf_set_value(hdf, prefix, id);
  if (!err) node = hdf_get_obj(hdf, prefix);
  char line[1024];
  while (!err && fgets(line, sizeof line, fp)) {
    line[strcspn(line, "\n")] = '\0';
    long size;
    int index, used = 0;
    char type[MAX_TYPE + 1];
    if (strncmp(line, "time ", 5) == 0) {
      err = hdf_set_value(node, "Time", line + 5);
    } else if (strncmp(line, "name ", 5) == 0) {
      err = hdf_set_value(node, "Name", line + 5);
    } else if (sscanf(line, "file %d %ld %100s %n", &index, &size, type, &used) == 3 && used > 0 &&
               index >= 0 && index < MAX_ATTACHMENTS) {
      char key[64], shown[32];
      size_text(size, shown, sizeof shown);
      fill(key, sizeof key, "Files.%d.Name", index);
      err = hdf_set_value(node, key, line + used);
      fill(key, sizeof key, "Files.%d", index);
      HDF *file = err ? NULL : hdf_get_obj(node, key);
      if (!err) err = hdf_set_value(file, "Type", safe_type(type));
      if (!err) err = hdf_set_int_value(file, "Bytes", (int)size);
      if (!err) err = hdf_set_value(file, "Size", shown);
    }
  }
  fclose(fp);
  return err ? KERR_PASS(err) : NULL;
}

/* Board.Messages.ID.{Name,Text,Date.*,Files.*} for the newest messages, in
 * the tree's child order newest first. */
static KELERR *load_board(const SETTINGS *s, HDF *hdf) {
  struct dirent **list = NULL;
  int count = 0, shown = 0;
  KELERR *err = list_messages(s, &list, &count);
  for (int i = count - 1; !err && i >= 0 && shown < SHOWN_MESSAGES; i--) {
    const char *id = list[i]->d_name;
    char prefix[64], path[PATH_BYTES];
    int found;
    fill(prefix, sizeof prefix, "Board.Messages.%s", id);
    err = load_meta(s, hdf, id, prefix, &found);
    if (err || !found) continue;
    HDF *node = hdf_get_obj(hdf, prefix);
    STRING text;
    string_init(&text);
    fill(path, sizeof path, "%s/%s/text", s->data_dir, id);
    err = read_file(path, MAX_TEXT, &text);
    if (!err) err = hdf_set_value(node, "Text", text.buf ? text.buf : "");
    string_clear(&text);
    char date[96];
    fill(date, sizeof date, "%s.Date", prefix);
    if (!err) err = export_date_time_t(hdf, date, NULL, (time_t)strtoll(hdf_get_value(node, "Time", "0"), NULL, 10));
    shown++;
  }
  free_list(list, count);
  return err ? KERR_PASS(err) : NULL;
}

/* Creates the directory of a new message, numbered one above the highest
 * present; two posts at the same moment get different numbers because
 * mkdir fails for the one that comes second. */
static KELERR *new_message_dir(const SETTINGS *s, char *dir, size_t len) {
  struct dirent **list = NULL;
  int count = 0;
  KELERR *err = list_messages(s, &list, &count);
  if (err) return KERR_PASS(err);
  long next = count ? strtol(list[count - 1]->d_name, NULL, 10) + 1 : 1;
  free_list(list, count);
  for (int tries = 0; tries < 100; tries++, next++) {
    if (next > 99999999) break;
    fill(dir, len, "%s/%08ld", s->data_dir, next);
    if (mkdir(dir, 0700) == 0) return NULL;
    if (errno != EEXIST) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to create %s", dir);
  }
  return KERR_RAISE(KERR_SYSTEM, "No free message number in %s", s->data_dir);
}

/* Removes a message directory that a failed post left half-written. */
static void remove_message_dir(const char *dir) {
  static const char *const kNames[] = {"meta", "meta.tmp", "text", "0", "1", "2"};
  char path[PATH_BYTES];
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; i++) {
    fill(path, sizeof path, "%s/%s", dir, kNames[i]);
    unlink(path);
  }
  rmdir(dir);
}

/* Writes len bytes to a new file at path, or copies the rest of from. */
static KELERR *write_file(const char *path, const char *bytes, size_t len, FILE *from) {
  FILE *fp = fopen(path, "wb");
  if (!fp) return KERR_RAISE_ERRNO(KERR_IO, "Unable to create %s", path);
  int ok = 1;
  if (from) {
    char buf[8192];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, from)) > 0) ok = fwrite(buf, 1, n, fp) == n;
    if (ferror(from)) ok = 0;
  } else {
    ok = fwrite(bytes, 1, len, fp) == len;
  }
  if (fclose(fp) != 0) ok = 0;
  if (!ok) return KERR_RAISE_ERRNO(KERR_IO, "Unable to write %s", path);
  return NULL;
}

/* ---- Pages ---- */

/* Renders the board, with a problem shown above the form when one is
 * given; status is the response status ("400 Bad Request") or null. */
static KELERR *show_board(CGI *cgi, const SETTINGS *s, const char *status, const char *problem) {
  HDF *hdf = cgi->hdf;
  char limit[32], tpl[PATH_BYTES];
  size_text(s->max_attachment, limit, sizeof limit);
  fill(tpl, sizeof tpl, "%s/board.tpl", s->templates);
  KELERR *err = hdf_set_value(hdf, "cgiout.charset", "utf-8");
  if (!err && status) err = hdf_set_value(hdf, "cgiout.Status", status);
  if (!err && problem) err = hdf_set_value(hdf, "Page.Problem", problem);
  if (!err) err = hdf_set_value(hdf, "Page.MaxAttachment", limit);
  /* The token goes into the form; its cookie goes out with the page. */
  if (!err) {
    const char *token = cgi_csrf_token(cgi);
    if (token == NULL)
      err = KERR_RAISE(KERR_ASSERT, "No token for the form: the log says why");
    else
      err = hdf_set_value(hdf, "Page.Token", token);
  }
  /* The name field: what was just posted, else the name remembered in the
   * cookie (URL-escaped when it was set). */
  if (!err && !hdf_get_value(hdf, "Page.Name", NULL) && hdf_get_value(hdf, "Cookie.board_name", NULL)) {
    char *name = NULL;
    err = hdf_get_copy(hdf, "Cookie.board_name", &name, NULL);
    if (!err) err = hdf_set_value(hdf, "Page.Name", cgi_url_unescape(name));
    free(name);
  }
  if (!err) err = load_board(s, hdf);
  if (!err) err = cgi_display(cgi, tpl);
  return err ? KERR_PASS(err) : NULL;
}

/* One attachment of the form: its handle, size and shown name. */
typedef struct {
  FILE *fp;
  long size;
  char *name;
  const char *type;
} UPLOAD;

/* Collects the form's attachments (the file inputs "attachment.0" to
 * "attachment.2"), skipping inputs left empty. *problem is set, and
 * nothing collected, when there are too many or one is too large. */
static KELERR *collect_uploads(CGI *cgi, const SETTINGS *s, UPLOAD *up, int *count,
                               const char **status, char *problem, size_t plen) {
  *count = 0;
  HDF *node = hdf_get_obj(cgi->hdf, "Query.attachment");
  for (HDF *child = node ? hdf_obj_child(node) : NULL; child; child = hdf_obj_next(child)) {
    const char *sent = hdf_obj_value(child);
    char field[300];
    fill(field, sizeof field, "attachment.%s", hdf_obj_name(child));
    FILE *fp = hdf_get_obj(child, "FileHandle") ? cgi_filehandle(cgi, field) : NULL;
    if (!fp || !sent || !*sent) continue; /* a file input left empty */
    if (*count == MAX_ATTACHMENTS) {
      *status = "400 Bad Request";
      snprintf(problem, plen, "A message can carry at most %d attachments.", MAX_ATTACHMENTS);
      return NULL;
    }
    if (fseeko(fp, 0, SEEK_END) != 0) return KERR_RAISE_ERRNO(KERR_IO, "Unable to measure upload %s", field);
    off_t size = ftello(fp);
    rewind(fp);
    char *name = shown_file_name(sent);
    if (!name) return KERR_RAISE(KERR_NOMEM, "Unable to copy a file name");
    if (size > s->max_attachment) {
      char limit[32];
      size_text(s->max_attachment, limit, sizeof limit);
      *status = "413 Content Too Large";
      snprintf(problem, plen, "The attachment \"%s\" is larger than %s; nothing was posted.", name, limit);
      free(name);
      return NULL;
    }
    up[*count].fp = fp;
    up[*count].size = (long)size;
    up[*count].name = name;
    up[*count].type = safe_type(hdf_get_value(child, "Type", NULL));
    (*count)++;
  }
  return NULL;
}

/* Writes the message's files and, last, its meta file. */
static KELERR *store_message(const char *dir, const char *name, const char *text,
                             const UPLOAD *up, int count) {
  char path[PATH_BYTES], tmp[4096];
  fill(path, sizeof path, "%s/text", dir);
  KELERR *err = write_file(path, text, strlen(text), NULL);
  STRING meta;
  string_init(&meta);
  if (!err) err = string_appendf(&meta, "time %lld\nname %s\n", (long long)time(NULL), name);
  for (int i = 0; !err && i < count; i++) {
    fill(path, sizeof path, "%s/%d", dir, i);
    err = write_file(path, NULL, 0, up[i].fp);
    if (!err) err = string_appendf(&meta, "file %d %ld %s %s\n", i, up[i].size, up[i].type, up[i].name);
  }
  fill(tmp, sizeof tmp, "%s/meta.tmp", dir);
  fill(path, sizeof path, "%s/meta", dir);
  if (!err) err = write_file(tmp, meta.buf, (size_t)meta.len, NULL);
  if (!err && rename(tmp, path) != 0) err = KERR_RAISE_ERRNO(KERR_IO, "Unable to rename %s", tmp);
  string_clear(&meta);
  return err ? KERR_PASS(err) : NULL;
}

/* Browsers send a textarea's line ends as CR LF; the board keeps LF. */
static void to_lf(char *text) {
  char *w = text;
  for (char *r = text; *r; r++)
    if (!(r[0] == '\r' && r[1] == '\n')) *w++ = *r;
  *w = '\0';
}

/* Checks the form; *problem receives what is wrong with it, or stays
 * empty. */
static KELERR *check_post(CGI *cgi, const SETTINGS *s, const char *who, const char *what,
                          UPLOAD *up, int *count, const char **status, char *problem,
                          size_t plen) {
  *status = "400 Bad Request";
  if (!*what)
    snprintf(problem, plen, "The message is empty: write something before posting.");
  else if (strlen(what) > MAX_TEXT)
    snprintf(problem, plen, "The message is longer than %d bytes.", MAX_TEXT);
  else if (strlen(who) > MAX_NAME)
    snprintf(problem, plen, "The name is longer than %d bytes.", MAX_NAME);
  else
    return KERR_PASS(collect_uploads(cgi, s, up, count, status, problem, plen));
  return NULL;
}

/* Stores the message, remembers the name and sends the browser back to
 * the board; a form with a problem gets the board again, with the problem
 * shown and what was typed kept. */
static KELERR *post_message(CGI *cgi, const SETTINGS *s) {
  HDF *hdf = cgi->hdf;
  const char *script = hdf_get_value(hdf, "CGI.ScriptName", "/");
  const char *status = NULL;
  char *name = NULL, *text = NULL, *cookie = NULL, problem[512] = "", dir[PATH_BYTES];
  UPLOAD up[MAX_ATTACHMENTS];
  int count = 0;
  KELERR *err = hdf_get_copy(hdf, "Query.name", &name, "");
  if (!err) err = hdf_get_copy(hdf, "Query.text", &text, "");
  char *who = name ? kels_strip(name) : NULL, *what = text ? kels_strip(text) : NULL;
  if (!err) {
    flatten(who);
    to_lf(what);
    err = hdf_set_value(hdf, "Page.Name", who);
  }
  if (!err) err = hdf_set_value(hdf, "Page.Text", what);
  if (!err) err = check_post(cgi, s, who, what, up, &count, &status, problem, sizeof problem);
  if (!err && *problem) {
    err = show_board(cgi, s, status, problem);
  } else if (!err) {
    err = new_message_dir(s, dir, sizeof dir);
    if (!err) {
      err = store_message(dir, *who ? who : "Anonymous", what, up, count);
      if (err) remove_message_dir(dir);
    }
    /* The cookie line goes out before the redirect's header block. The
     * name is kept for a year, for this program only, out of reach of
     * scripts and of other sites' forms. */
    CGI_COOKIE_ATTRS attrs = {0};
    attrs.path = script;
    attrs.max_age = 365 * 24 * 3600;
    attrs.http_only = 1;
    attrs.same_site = CGI_SAMESITE_LAX;
    if (!err && *who) err = cgi_url_escape(who, &cookie);
    if (!err && cookie) err = cgi_cookie_set_attrs(cgi, "board_name", cookie, &attrs);
    /* 303: the browser follows with a GET, so reloading the board does
     * not post the message again. */
    if (!err) err = cgi_redirect_status(cgi, 303, "%s", script);
  }
  for (int i = 0; i < count; i++) free(up[i].name);
  free(name);
  free(text);
  free(cookie);
  return err ? KERR_PASS(err) : NULL;
}

/* A download name for Content-Disposition (RFC 6266): a quoted ASCII
 * fallback in which every byte that is not printable ASCII, and every
 * quote and backslash, is "_", and the exact name in the filename*
 * parameter, percent-encoded as UTF-8 (RFC 8187). */
static KELERR *disposition(const char *name, STRING *out) {
  static const char kHex[] = "0123456789ABCDEF";
  KELERR *err = string_append(out, "Content-Disposition: attachment; filename=\"");
  for (const unsigned char *p = (const unsigned char *)name; !err && *p; p++)
    err = string_append_char(out, (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\') ? '_' : (char)*p);
  if (!err) err = string_append(out, "\"; filename*=UTF-8''");
  for (const unsigned char *p = (const unsigned char *)name; !err && *p; p++) {
    if (isalnum(*p) || strchr("!#$&+-.^_`|~", *p)) {
      err = string_append_char(out, (char)*p);
    } else {
      char enc[4] = {'%', kHex[*p >> 4], kHex[*p & 15], '\0'};
      err = string_append(out, enc);
    }
  }
  return err ? KERR_PASS(err) : NULL;
}

static int all_digits(const char *text, size_t max) {
  size_t len = text ? strlen(text) : 0;
  if (len == 0 || len > max) return 0;
  for (size_t i = 0; i < len; i++)
    if (!isdigit((unsigned char)text[i])) return 0;
  return 1;
}

/* GET board.cgi/file?m=ID&f=N: the stored bytes, with the type the
 * browser gave at upload time, as a download. */
static KELERR *send_attachment(CGI *cgi, const SETTINGS *s) {
  HDF *hdf = cgi->hdf;
  const char *m = hdf_get_value(hdf, "Query.m", NULL);
  const char *f = hdf_get_value(hdf, "Query.f", NULL);
  int found = 0;
  char id[16], key[64];
  KELERR *err = NULL;
  /* The numbers only ever index the store; anything else is not found. */
  if (all_digits(m, 8) && all_digits(f, 2)) {
    fill(id, sizeof id, "%08ld", strtol(m, NULL, 10));
    err = load_meta(s, hdf, id, "Download", &found);
    fill(key, sizeof key, "Download.Files.%d", atoi(f));
    if (!err && found) found = hdf_get_obj(hdf, key) != NULL;
  }
  if (err) return KERR_PASS(err);
  if (!found) return show_board(cgi, s, "404 Not Found", "There is no such attachment.");

  HDF *file = hdf_get_obj(hdf, key);
  char path[PATH_BYTES];
  fill(path, sizeof path, "%s/%s/%d", s->data_dir, id, atoi(f));
  STRING body, header;
  string_init(&body);
  string_init(&header);
  err = read_file(path, hdf_get_int_value(file, "Bytes", 0), &body);
  /* The bytes go out as stored: no footer, no white-space stripping, no
   * compression, whatever the type. */
  if (!err) err = hdf_set_int_value(hdf, "Config.TimeFooter", 0);
  if (!err) err = hdf_set_int_value(hdf, "Config.WhiteSpaceStrip", 0);
  if (!err) err = hdf_set_int_value(hdf, "Config.CompressionEnabled", 0);
  if (!err) err = hdf_set_value(hdf, "cgiout.ContentType", hdf_get_value(file, "Type", "application/octet-stream"));
  if (!err) err = disposition(hdf_get_value(file, "Name", "attachment"), &header);
  if (!err) err = hdf_set_value(hdf, "cgiout.other.disposition", header.buf);
  if (!err) err = hdf_set_value(hdf, "cgiout.other.nosniff", "X-Content-Type-Options: nosniff");
  if (!err) {
    string_clear(&header);
    err = string_appendf(&header, "Content-Length: %d", body.len);
  }
  if (!err) err = hdf_set_value(hdf, "cgiout.other.length", header.buf);
  if (!err) err = cgi_output(cgi, &body);
  string_clear(&body);
  string_clear(&header);
  return err ? KERR_PASS(err) : NULL;
}

/* ---- Entry point ---- */

/* The configuration goes into the tree before cgi_init, which takes the
 * tree over: uploads land in the data directory's tmp/, a form's fields
 * and parts are held to what the form needs, pages are compressed for
 * browsers that accept it and are never cached. */
static KELERR *configure(const SETTINGS *s, HDF **hdf) {
  char tmp[PATH_BYTES];
  fill(tmp, sizeof tmp, "%s/tmp", s->data_dir);
  KELERR *err = make_dir(s->data_dir);
  if (!err) err = make_dir(tmp);
  if (!err) err = hdf_init(hdf);
  if (!err) err = hdf_set_value(*hdf, "Config.Upload.TmpDir", tmp);
  if (!err) err = hdf_set_int_value(*hdf, "Config.CompressionEnabled", 1);
  if (!err) err = hdf_set_int_value(*hdf, "Config.NoCache", 1);
  if (!err) err = hdf_set_int_value(*hdf, "Config.Upload.MaxFieldSize", MAX_FIELD);
  if (!err) err = hdf_set_int_value(*hdf, "Config.Upload.MaxParts", MAX_PARTS);
  if (!err) err = hdf_set_value(*hdf, "Config.SecretFile", s->secret_file);
  return err ? KERR_PASS(err) : NULL;
}

int main(int argc, char **argv, char **envp) {
  SETTINGS s = {NULL, NULL, NULL, 0};
  HDF *hdf = NULL;
  CGI *cgi = NULL;
  cgiwrap_init_std(argc, argv, envp);

  KELERR *err = load_settings(&s);
  if (!err) err = configure(&s, &hdf);
  if (!err) {
    err = cgi_init(&cgi, hdf);
    if (!err) hdf = NULL; /* the record owns it now */
  }
  /* A post larger than the form can carry is refused before its body is
   * read into upload files; the library drains it before the page goes
   * out, so that the browser sees the page. */
  int too_large = 0;
  if (!err) {
    long long length = strtoll(hdf_get_value(cgi->hdf, "CGI.ContentLength", "0"), NULL, 10);
    too_large = length > (long long)MAX_ATTACHMENTS * s.max_attachment + 2 * MAX_FIELD;
  }
  if (!err && !too_large) err = cgi_parse(cgi);
  if (!err) {
    const char *method = hdf_get_value(cgi->hdf, "CGI.RequestMethod", "GET");
    const char *path = hdf_get_value(cgi->hdf, "CGI.PathInfo", "");
    char limit[32];
    size_text(s.max_attachment, limit, sizeof limit);
    char problem[128];
    fill(problem, sizeof problem, "The post is too large: attachments may hold %s each; nothing was posted.", limit);
    if (too_large)
      err = show_board(cgi, &s, "413 Content Too Large", problem);
    else if (strcmp(path, "/file") == 0)
      err = send_attachment(cgi, &s);
    else if (*path && strcmp(path, "/") != 0)
      err = show_board(cgi, &s, "404 Not Found", "There is no such page.");
    else if (strcmp(method, "POST") == 0) {
      /* A post from another site's page is refused (403) before anything
       * of it is looked at. */
      err = cgi_csrf_check(cgi);
      if (!err) err = post_message(cgi, &s);
    }
    else
      err = show_board(cgi, &s, NULL, NULL);
  }
  if (err) {
    /* The trace for the server's error log, and a page without it for the
     * browser (413 for a form past its size limit, 403 for a post from
     * another site, 500 otherwise). */
    cgi_error_response(cgi, err);
    kerr_ignore(&err);
  }
  cgi_destroy(&cgi);
  hdf_destroy(&hdf);
  free(s.data_dir);
  free(s.templates);
  free(s.secret_file);
  return 0;
}
