// HTML tools: escaping, stripping tags and character references, and the
// conversion of plain text into HTML with links.
#include "cgi/html.h"

#include <ctype.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "util/kel_util.h"

#define KERR_SOURCE "cgi/html"

namespace {

// ---- Character references ----

struct AmpEntry {
  const char *name;
  unsigned char code;
};

// One group per initial letter, each in the order it is compared.
const AmpEntry kAmpA[] = {{"agrave", 224}, {"aacute", 225}, {"acirc", 226},
                          {"atilde", 227}, {"auml", 228},   {"aring", 229},
                          {"aelig", 230},  {"amp", 38},     {nullptr, 0}};
const AmpEntry kAmpC[] = {{"ccedil", 231}, {nullptr, 0}};
const AmpEntry kAmpE[] = {{"egrave", 232}, {"eacute", 233}, {"ecirc", 234},
                          {"euml", 235},   {"eth", 240},    {nullptr, 0}};
const AmpEntry kAmpG[] = {{"gt", 62}, {nullptr, 0}};
const AmpEntry kAmpI[] = {{"igrave", 236}, {"iacute", 237}, {"icirc", 238},
                          {"iuml", 239},   {nullptr, 0}};
const AmpEntry kAmpL[] = {{"lt", 60}, {nullptr, 0}};
const AmpEntry kAmpN[] = {{"ntilde", 241}, {"nbsp", 32}, {nullptr, 0}};
const AmpEntry kAmpO[] = {{"ograve", 242}, {"oacute", 243}, {"ocirc", 244},
                          {"otilde", 245}, {"ouml", 246},   {"oslash", 248},
                          {nullptr, 0}};
const AmpEntry kAmpQ[] = {{"quot", 34}, {nullptr, 0}};
const AmpEntry kAmpS[] = {{"szlig", 223}, {nullptr, 0}};
const AmpEntry kAmpT[] = {{"thorn", 254}, {nullptr, 0}};
const AmpEntry kAmpU[] = {{"ugrave", 249}, {"uacute", 250}, {"ucirc", 251},
                          {"uuml", 252},   {nullptr, 0}};
const AmpEntry kAmpY[] = {{"yacute", 253}, {nullptr, 0}};

unsigned char _expand_amp_8859_1_char(const char *amp) {
  const AmpEntry *group = nullptr;
  switch (amp[0]) {
    case '#': {
      long n = amp[1] == 'x' ? strtol(amp + 2, nullptr, 16)
                             : strtol(amp + 1, nullptr, 10);
      return static_cast<unsigned char>(n & 0xff);
    }
    case 'a': group = kAmpA; break;
    case 'c': group = kAmpC; break;
    case 'e': group = kAmpE; break;
    case 'g': group = kAmpG; break;
    case 'i': group = kAmpI; break;
    case 'l': group = kAmpL; break;
    case 'n': group = kAmpN; break;
    case 'o': group = kAmpO; break;
    case 'q': group = kAmpQ; break;
    case 's': group = kAmpS; break;
    case 't': group = kAmpT; break;
    case 'u': group = kAmpU; break;
    case 'y': group = kAmpY; break;
    default: return 0;
  }
  for (; group->name; group++)
    if (strcmp(amp, group->name) == 0) return group->code;
  return 0;
}

// ---- Link patterns ----

const char EmailRe[] =
    "[^][@:;<>\\\"()[:space:][:cntrl:]]+@[-+a-zA-Z0-9]+\\.[-+a-zA-Z0-9\\.]+"
    "[-+a-zA-Z0-9]";
const char URLRe[] =
    "((http|https|ftp|mailto):(//)?[^[:space:]>\"\t]*|www\\.[-a-z0-9\\.]+)"
    "[^[:space:];\t\">]*";

// Compiled on first use and kept for the life of the process; one request
// is served per process, on one thread, so no lock guards them.
int compiled = 0;
regex_t email_re;
regex_t url_re;

KELERR *compile_patterns() {
  if (compiled) return nullptr;
  char msg[256];
  int rc = regcomp(&email_re, EmailRe, REG_EXTENDED | REG_ICASE);
  if (rc != 0) {
    regerror(rc, &email_re, msg, sizeof msg);
    return KERR_RAISE(KERR_PARSE, "Unable to compile EmailRE: %s", msg);
  }
  rc = regcomp(&url_re, URLRe, REG_EXTENDED | REG_ICASE);
  if (rc != 0) {
    regerror(rc, &url_re, msg, sizeof msg);
    regfree(&email_re);
    return KERR_RAISE(KERR_PARSE, "Unable to compile URLRe: %s", msg);
  }
  compiled = 1;
  return nullptr;
}

enum class LinkKind { Url, Email };

struct LINK_SPAN {
  int begin;
  int end;
  LinkKind kind;
};

struct SpanList {
  LINK_SPAN *items = nullptr;
  int num = 0;
  int max = 0;
  ~SpanList() { free(items); }

  KELERR *append(int begin, int end, LinkKind kind) {
    if (num == max) {
      int room = max ? max * 2 : 20;
      void *p = max > (1 << 28) ? nullptr
                                : kel_realloc(items, room * sizeof(LINK_SPAN));
      if (p == nullptr)
        return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory for links");
      items = static_cast<LINK_SPAN *>(p);
      max = room;
    }
    items[num++] = LINK_SPAN{begin, end, kind};
    return nullptr;
  }
};

// The white space of the C locale, which every locale's [:space:] holds.
constexpr auto kCSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

bool is_c_space(char c) { return kCSpace[static_cast<unsigned char>(c)]; }

bool ends_with_ci(const char *p, int n, const char *suffix, int len) {
  return n >= len && strncasecmp(p + n - len, suffix, len) == 0;
}

// Whether a run of non-blank bytes can hold a match at all: every URL
// match has a scheme name directly before a ":", or "www.", in it; every
// e-mail match an "@".
bool may_match(LinkKind kind, const char *p, int n) {
  if (kind == LinkKind::Email) return memchr(p, '@', n) != nullptr;
  for (int i = 0; i < n; i++) {
    if (p[i] == ':' && (ends_with_ci(p, i, "http", 4) || ends_with_ci(p, i, "https", 5) ||
                        ends_with_ci(p, i, "ftp", 3) || ends_with_ci(p, i, "mailto", 6)))
      return true;
    if ((p[i] | 0x20) == 'w' && i + 4 <= n && strncasecmp(p + i, "www.", 4) == 0)
      return true;
  }
  return false;
}

// Leftmost match of re in src[from, slen), as one regexec over that range
// would report it. Neither pattern can match white space, so every match
// lies inside one run of non-blank bytes: the runs are tried in order, each
// only when it contains the literal that a match needs, with REG_STARTEND
// bounding regexec to the run. That gives the same match as a search of
// the whole rest, and the work stays linear in the text: a search of the
// rest costs its whole length on every call, which made texts with many
// links quadratic.
bool search(const regex_t *re, LinkKind kind, const char *src, int from,
            int slen, int *begin, int *end) {
  regmatch_t m[1];
#ifdef REG_STARTEND
  int p = from;
  while (p < slen) {
    while (p < slen && is_c_space(src[p])) p++;
    int q = p;
    while (q < slen && !is_c_space(src[q])) q++;
    if (q > p && may_match(kind, src + p, q - p)) {
      // The run is handed over as a string of its own: glibc prepares its
      // input from the string's start up to rm_eo, whatever rm_so says.
      m[0].rm_so = 0;
      m[0].rm_eo = q - p;
      if (regexec(re, src + p, 1, m, REG_STARTEND) == 0) {
        *begin = p + static_cast<int>(m[0].rm_so);
        *end = p + static_cast<int>(m[0].rm_eo);
        return true;
      }
    }
    p = q;
  }
  return false;
#else
  (void)kind;
  (void)slen;
  if (regexec(re, src + from, 1, m, 0) != 0) return false;
  *begin = from + static_cast<int>(m[0].rm_so);
  *end = from + static_cast<int>(m[0].rm_eo);
  return true;
#endif
}

// ---- Text to HTML ----

int has_space_formatting(const char *src, int slen) {
  int spaces = 0, newlines = 0, punct = 0;
  for (int i = 0; i < slen; i++) {
    char c = src[i];
    if (c == '\t') return 1;
    if (c == ' ') {
      if (i == 0 || src[i - 1] != '.') spaces++;
    } else if (c == '\n') {
      newlines++;
      spaces = 0;
    } else if (strchr("/\\<>:[]!@#$%^&*()|", c) != nullptr && c != '\0') {
      if (++punct >= 4) return 2;
    } else if (c == '\r') {
      // ignored
    } else {
      if (newlines > 2 || spaces > 2) return 1;
      spaces = newlines = punct = 0;
    }
  }
  return 0;
}

// True when fmt has exactly one "%s" and no other conversion but "%%",
// so that it can be formatted with the one escaped address.
bool href_format_ok(const char *fmt) {
  int strings = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
    } else if (p[1] == 's') {
      strings++;
      p++;
    } else {
      return false;
    }
  }
  return strings == 1;
}

struct FreeOnExit {
  char *p = nullptr;
  ~FreeOnExit() { free(p); }
};

KELERR *append_escaped(STRING *out, const char *text, int len) {
  FreeOnExit esc;
  if (KELERR *err = html_escape_alloc(text, len, &esc.p)) return KERR_PASS(err);
  return KERR_PASS(string_append(out, esc.p));
}

KELERR *write_url_link(const char *addr, int len, STRING *out,
                       const TEXT_HTML_OPTIONS *opts) {
  char cut = 0;
  if (len > 0 && (addr[len - 1] == '.' || addr[len - 1] == ',')) {
    cut = addr[len - 1];
    len--;
  }
  bool www = len >= 4 && strncasecmp(addr, "www.", 4) == 0;
  KELERR *err = string_append(out, " <a ");
  if (!err && opts->url_link_class)
    err = string_appendf(out, "class=%s ", opts->url_link_class);
  if (!err && opts->url_link_target)
    err = string_appendf(out, "target=\"%s\" ", opts->url_link_target);
  if (!err) err = string_append(out, "href=\"");
  if (err) return KERR_PASS(err);
  if (opts->url_href_format) {
    if (!href_format_ok(opts->url_href_format))
      return KERR_RAISE(KERR_ASSERT, "url_href_format needs exactly one %%s");
    FreeOnExit full, esc, href;
    full.p = static_cast<char *>(kel_malloc(static_cast<size_t>(len) + 8));
    if (full.p == nullptr)
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to convert url");
    size_t off = www ? 7 : 0;
    memcpy(full.p, "http://", off);
    memcpy(full.p + off, addr, len);
    full.p[off + len] = '\0';
    if ((err = kels_url_escape(full.p, &esc.p, nullptr))) return KERR_PASS(err);
    href.p = sprintf_alloc(opts->url_href_format, esc.p);
    if (href.p == nullptr)
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to convert url");
    err = string_append(out, href.p);
  } else {
    if (www) err = string_append(out, "http://");
    if (!err) err = string_appendn(out, addr, len);
  }
  if (!err) err = string_append(out, "\">");
  if (!err) {
    if (opts->url_link_text)
      err = append_escaped(out, opts->url_link_text,
                           static_cast<int>(strlen(opts->url_link_text)));
    else
      err = append_escaped(out, addr, len);
  }
  if (!err) err = string_append(out, "</a>");
  if (!err && cut) err = string_append_char(out, cut);
  return KERR_PASS(err);
}

KELERR *write_email_link(const char *addr, int len, STRING *out,
                         const TEXT_HTML_OPTIONS *opts) {
  KELERR *err = string_append(out, "<a ");
  if (!err && opts->email_link_class)
    err = string_appendf(out, "class=%s ", opts->email_link_class);
  if (!err) err = string_append(out, "href=\"mailto:");
  if (!err) err = string_appendn(out, addr, len);
  if (!err) err = string_append(out, "\">");
  if (!err) err = append_escaped(out, addr, len);
  if (!err) err = string_append(out, "</a>");
  return KERR_PASS(err);
}

KELERR *find_links(const char *src, int slen, SpanList &spans) {
  int ub = 0, ue = 0, eb = 0, ee = 0;
  bool have_url = search(&url_re, LinkKind::Url, src, 0, slen, &ub, &ue);
  bool have_email = search(&email_re, LinkKind::Email, src, 0, slen, &eb, &ee);
  int pos = 0;
  while (pos < slen && (have_url || have_email)) {
    bool url = have_url && (!have_email || ub <= eb);
    int begin = url ? ub : eb, end = url ? ue : ee;
    if (KELERR *err = spans.append(begin, end, url ? LinkKind::Url
                                                   : LinkKind::Email))
      return KERR_PASS(err);
    // The byte right after a match never starts the next one.
    pos = end + 1;
    if (pos >= slen) break;
    if (url) {
      have_url = search(&url_re, LinkKind::Url, src, pos, slen, &ub, &ue);
      if (have_email && eb < pos)
        have_email = search(&email_re, LinkKind::Email, src, pos, slen, &eb, &ee);
    } else {
      have_email = search(&email_re, LinkKind::Email, src, pos, slen, &eb, &ee);
      if (have_url && ub < pos)
        have_url = search(&url_re, LinkKind::Url, src, pos, slen, &ub, &ue);
    }
  }
  return nullptr;
}

// The bytes that the writer treats one by one; everything else is copied
// in whole stretches. A space is one of them only while spaces are being
// converted: otherwise it is written as it is and can stay in the stretch.
bool is_special(unsigned char c, bool spaces) {
  return c == '&' || c == '<' || c == '>' || c == '\r' || c == '\n' ||
         (c == ' ' && spaces);
}

// Writes the spaces held back by split_and_convert: all but the last as
// "&nbsp;", the last as a space, so that the browser keeps the run.
KELERR *flush_spaces(STRING *out, int &held) {
  if (held <= 0) return nullptr;
  for (int i = 0; i < held - 1; i++)
    if (KELERR *err = string_append(out, "&nbsp;")) return KERR_PASS(err);
  held = 0;
  return KERR_PASS(string_append_char(out, ' '));
}

KELERR *split_and_convert(const char *src, int slen, STRING *out,
                          TEXT_HTML_OPTIONS *opts) {
  if (KELERR *err = compile_patterns()) return KERR_PASS(err);
  SpanList spans;
  if (KELERR *err = find_links(src, slen, spans)) return KERR_PASS(err);

  int pos = 0, next = 0, held = 0;
  KELERR *err = nullptr;
  while (pos < slen && !err) {
    const LINK_SPAN *span = next < spans.num ? &spans.items[next] : nullptr;
    if (span && span->begin == pos) {
      err = flush_spaces(out, held);
      if (!err) {
        const char *addr = src + span->begin;
        int len = span->end - span->begin;
        err = span->kind == LinkKind::Url ? write_url_link(addr, len, out, opts)
                                          : write_email_link(addr, len, out, opts);
      }
      pos = span->end;
      next++;
      continue;
    }
    // The scan stops at the next link: what lies beyond it is looked at
    // after the link, so each byte is scanned once.
    const int limit = span ? span->begin : slen;
    const bool spaces = opts->convert_spaces != 0;
    int q = pos;
    while (q < limit && !is_special(static_cast<unsigned char>(src[q]), spaces)) q++;
    if (q >= limit) {
      int stop = span ? span->begin : slen;
      err = flush_spaces(out, held);
      if (!err) err = string_appendn(out, src + pos, stop - pos);
      pos = stop;
      continue;
    }
    if (q > pos) {
      err = flush_spaces(out, held);
      if (!err) err = string_appendn(out, src + pos, q - pos);
      if (err) break;
    }
    pos = q;
    char c = src[q];
    if (c == ' ') {
      if (opts->convert_spaces) held++;
      else err = string_append_char(out, ' ');
    } else {
      if (c != '\n') err = flush_spaces(out, held);
      else held = 0;
      if (err) break;
      switch (c) {
        case '&': err = string_append(out, "&amp;"); break;
        case '<': err = string_append(out, "&lt;"); break;
        case '>': err = string_append(out, "&gt;"); break;
        case '\r': break;
        case '\n':
          if (opts->convert_newlines) err = string_append(out, "<br/>\n");
          else if (q > 0 && src[q - 1] == '\n') err = string_append(out, "<p/>\n");
          else err = string_append_char(out, '\n');
          break;
      }
    }
    pos++;
  }
  return KERR_PASS(err);
}

bool is_line_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

void strip_white_space_end(STRING *str) {
  if (str->buf == nullptr) return;
  int o = 0;
  for (int i = 0; i < str->len; i++) {
    char c = str->buf[i];
    if (c == '\n')
      while (o > 0 && is_line_space(str->buf[o - 1])) o--;
    str->buf[o++] = c;
  }
  if (o > 0 && str->buf[o - 1] != '\n')
    while (o > 0 && is_line_space(str->buf[o - 1])) o--;
  str->len = o;
  str->buf[o] = '\0';
}

}  // namespace

KELERR *html_escape_alloc(const char *src, int slen, char **out) {
  return KERR_PASS(kels_html_escape(src, slen, out));
}

const char *html_expand_amp_8859_1(const char *amp, char *buf) {
  unsigned char ch = _expand_amp_8859_1_char(amp);
  if (ch) {
    buf[0] = static_cast<char>(ch);
    buf[1] = '\0';
    return buf;
  }
  if (strcmp(amp, "copy") == 0) return "(C)";
  return "";
}

KELERR *html_strip_alloc(const char *src, int slen, char **out) {
  enum { TEXT, TAG, REF } state = TEXT;
  STRING str;
  string_init(&str);
  KELERR *err = string_append(&str, "");
  char name[10];
  int name_len = 0, amp_start = 0;
  for (int i = 0; i < slen && !err; i++) {
    char c = src[i];
    switch (state) {
      case TEXT: {
        // Plain text between references and tags goes out in one piece.
        int j = i;
        while (j < slen && src[j] != '&' && src[j] != '<') j++;
        if (j > i) {
          err = string_appendn(&str, src + i, j - i);
          i = j - 1;
          break;
        }
        if (c == '&') {
          state = REF;
          amp_start = i;
          name_len = 0;
        } else {
          state = TAG;
        }
        break;
      }
      case TAG:
        if (c == '>') state = TEXT;
        break;
      case REF:
        if (c == ';') {
          char one[2];
          name[name_len] = '\0';
          err = string_append(&str, html_expand_amp_8859_1(name, one));
          state = TEXT;
        } else if (name_len < 9) {
          name[name_len++] = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        } else {
          // Too long for a reference: the "&" is text, and the bytes
          // after it are read again as text.
          err = string_append_char(&str, '&');
          state = TEXT;
          i = amp_start;
        }
        break;
    }
  }
  if (err) {
    string_clear(&str);
    return KERR_PASS(err);
  }
  *out = str.buf;
  return nullptr;
}

KELERR *convert_text_html_alloc(const char *src, int slen, char **out) {
  return KERR_PASS(convert_text_html_alloc_options(src, slen, out, nullptr));
}

KELERR *convert_text_html_alloc_options(const char *src, int slen, char **out,
                                        TEXT_HTML_OPTIONS *opts) {
  TEXT_HTML_OPTIONS defaults = {nullptr, nullptr, "_blank", nullptr, 0,
                                0,       1,       75,       1,       nullptr};
  if (opts == nullptr) opts = &defaults;
  STRING str;
  string_init(&str);
  int kind = opts->detect_preformatted ? has_space_formatting(src, slen) : 0;
  if (kind == 1 || kind == 2) opts->convert_spaces = 1;
  KELERR *err;
  if (kind == 2) {
    opts->convert_newlines = 1;
    err = string_append(&str, "<tt>");
    if (!err) err = split_and_convert(src, slen, &str, opts);
    if (!err) err = string_append(&str, "</tt>");
    if (!err) strip_white_space_end(&str);
  } else {
    err = split_and_convert(src, slen, &str, opts);
  }
  if (err) {
    string_clear(&str);
    return KERR_PASS(err);
  }
  if (str.buf == nullptr) {
    str.buf = kel_strdup("");
    if (str.buf == nullptr)
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate converted text");
  }
  *out = str.buf;
  return nullptr;
}
