// HTML tools: escaping, stripping tags and character references, and the
// conversion of plain text into HTML with links.
#include "cgi/html.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "util/ascii_internal.h"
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

// The two link patterns, as POSIX extended expressions with case ignored:
//
//   e-mail  [^][@:;<>\"()[:space:][:cntrl:]]+@[-+a-zA-Z0-9]+\.[-+a-zA-Z0-9\.]+[-+a-zA-Z0-9]
//   URL     ((http|https|ftp|mailto):(//)?[^[:space:]>"\t]*|www\.[-a-z0-9\.]+)[^[:space:];\t">]*
//
// They are matched by hand, with the leftmost-longest match that regexec
// reports, bytes read as in the C locale. A regular-expression search costs
// the length of the text it is given on every call, and a text holds as
// many searches as links, so one long run holding many addresses ("a@b.c"
// a hundred thousand times) took quadratic time. By hand, every byte is
// looked at a bounded number of times over the whole conversion.

enum class LinkKind { Url, Email };

// A table of the bytes of set, one lookup per byte instead of a strchr.
struct ByteSet {
  bool has[256] = {};
  constexpr explicit ByteSet(std::string_view set) {
    for (char c : set) has[static_cast<unsigned char>(c)] = true;
  }
};

constexpr ByteSet kNotLocal("][@:;<>\\\"()");

// The local part of an address: neither "][@:;<>\"()", white space nor a
// control byte.
bool is_local(unsigned char c) { return c > 0x20 && c != 0x7f && !kNotLocal.has[c]; }

// [-+a-zA-Z0-9]: every byte of a domain name, and its last.
bool is_domain(unsigned char c) {
  return kel::is_alnum(c) || c == '-' || c == '+';
}

// [-+a-zA-Z0-9\.] (a backslash is literal in a bracket expression).
bool is_domain_tail(unsigned char c) { return is_domain(c) || c == '.' || c == '\\'; }

// [-a-z0-9\.] with case ignored: what follows "www.".
bool is_www_tail(unsigned char c) {
  return kel::is_alnum(c) || c == '-' || c == '.' || c == '\\';
}

// Where a URL match ends: at white space, ">" or "\"" after a scheme (the
// first class also stops at a tab and holds ";"), and at ";" as well after
// "www.".
bool ends_scheme_url(unsigned char c) { return kel::is_space(c) || c == '>' || c == '"'; }
bool ends_www_url(unsigned char c) { return ends_scheme_url(c) || c == ';'; }

// The leftmost e-mail match in src[from, slen). Every match holds exactly
// one "@", which no class admits: the candidates are the "@" in order, the
// first with a match wins, and its match starts where the run of local
// bytes before it starts (but not before from). After the "@" the domain
// bytes run to a ".", which must directly follow them; the match then runs
// over the following domain and tail bytes and ends after the last domain
// byte among them, which must not be the first.
class EmailFinder {
 public:
  EmailFinder(const char *src, int slen)
      : src_(reinterpret_cast<const unsigned char *>(src)), slen_(slen) {}

  bool find(int from, int *begin, int *end) const {
    int run = from;  // start of the run of local bytes that ends at i
    for (int i = from; i < slen_; i++) {
      unsigned char c = src_[i];
      if (c != '@') {
        if (!is_local(c)) run = i + 1;
        continue;
      }
      int stop = domain_end(i);
      if (i > run && stop > 0) {
        *begin = run;
        *end = stop;
        return true;
      }
      run = i + 1;
    }
    return false;
  }

 private:
  // One past the last byte of the longest domain after the "@" at at, or 0.
  int domain_end(int at) const {
    int r = at + 1;
    while (r < slen_ && is_domain(src_[r])) r++;
    if (r == at + 1 || r >= slen_ || src_[r] != '.') return 0;
    int t = r + 1;
    while (t < slen_ && is_domain_tail(src_[t])) t++;
    for (int j = t - 1; j >= r + 2; j--)
      if (is_domain(src_[j])) return j + 1;
    return 0;
  }

  const unsigned char *src_;
  int slen_;
};

// The leftmost URL match in src[from, slen): the first place where a scheme
// name and ":" begin, or "www." and one byte that may follow it; the match
// runs from there to the next byte that ends that kind of URL. Successive
// searches start further on, so the next such byte of each kind is kept and
// looked for again only once the search has passed it.
class UrlFinder {
 public:
  UrlFinder(const char *src, int slen) : src_(src), slen_(slen) {}

  bool find(int from, int *begin, int *end) {
    for (int i = from; i < slen_; i++) {
      switch (src_[i] | 0x20) {
        case 'h':
          if (starts(i, "http:") || starts(i, "https:")) return found(i, false, begin, end);
          break;
        case 'f':
          if (starts(i, "ftp:")) return found(i, false, begin, end);
          break;
        case 'm':
          if (starts(i, "mailto:")) return found(i, false, begin, end);
          break;
        case 'w':
          if (starts(i, "www.") && i + 4 < slen_ &&
              is_www_tail(static_cast<unsigned char>(src_[i + 4])))
            return found(i, true, begin, end);
          break;
      }
    }
    return false;
  }

 private:
  // word is in lower case; the text's letters are compared ignoring case.
  bool starts(int i, std::string_view word) const {
    return slen_ - i >= static_cast<int>(word.size()) && kel::iequals_lower(src_ + i, word);
  }

  bool found(int at, bool www, int *begin, int *end) {
    int &next = www ? next_www_end_ : next_scheme_end_;
    if (next < at) {
      next = at;
      while (next < slen_ && !(www ? ends_www_url(static_cast<unsigned char>(src_[next]))
                                   : ends_scheme_url(static_cast<unsigned char>(src_[next]))))
        next++;
    }
    *begin = at;
    *end = next;
    return true;
  }

  const char *src_;
  int slen_;
  int next_scheme_end_ = -1;
  int next_www_end_ = -1;
};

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

// ---- Text to HTML ----

constexpr ByteSet kFormatPunct("/\\<>:[]!@#$%^&*()|");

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
    } else if (kFormatPunct.has[static_cast<unsigned char>(c)]) {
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
  UrlFinder urls(src, slen);
  EmailFinder emails(src, slen);
  int ub = 0, ue = 0, eb = 0, ee = 0;
  bool have_url = urls.find(0, &ub, &ue);
  bool have_email = emails.find(0, &eb, &ee);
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
      have_url = urls.find(pos, &ub, &ue);
      if (have_email && eb < pos) have_email = emails.find(pos, &eb, &ee);
    } else {
      have_email = emails.find(pos, &eb, &ee);
      if (have_url && ub < pos) have_url = urls.find(pos, &ub, &ue);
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

// White space within a line.
bool is_line_space(char c) { return c != '\n' && kel::is_space(c); }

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
          name[name_len++] = kel::to_lower(c);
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
