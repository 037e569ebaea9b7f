// Date export into the tree and comparison of HTTP dates.
#include "cgi/date.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/ascii_internal.h"
#include "util/hdf_internal.h"

#define KERR_SOURCE "cgi/date"

namespace {

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the decimal text of value at p, as "%ld" writes it, or "%02ld"
// with two_digits, leaving room for a NUL before end; returns its end.
char *put_decimal(char *p, char *end, long value, bool two_digits) {
  if (two_digits && value >= 0 && value < 10) *p++ = '0';
  return std::to_chars(p, end - 1, value).ptr;
}

// The fields of a date's node, each set as hdf_set_value(node, name,
// value) sets a name without a ".". A node without children takes them in
// order without a search; in one that has some, a dozen at most, a scan
// finds each as fast as an index would.
class DateFields {
 public:
  explicit DateFields(HDF *node) : node_(node), fresh_(hdf_obj_child(node) == nullptr) {}

  KELERR *text(std::string_view name, std::string_view value) {
    HDF *child = nullptr;
    if (fresh_) return KERR_PASS(kel::hdf_child_append(node_, name, value, &child, false));
    bool created = false;
    KELERR *err = kel::hdf_child_store(node_, name, value, &child, &created, nullptr, false);
    if (!err && !created) err = kel::hdf_node_set_value(child, value.data());
    return KERR_PASS(err);
  }

  // The decimal text of value, as "%d" writes it, or "%02d" with two_digits.
  KELERR *number(std::string_view name, int value, bool two_digits = false) {
    char buf[16];
    char *p = put_decimal(buf, buf + sizeof buf, value, two_digits);
    *p = '\0';
    return KERR_PASS(text(name, {buf, static_cast<size_t>(p - buf)}));
  }

 private:
  HDF *node_;
  bool fresh_;
};

// Compares one field of tm with the one read from the date: 1 when the
// date is later, 0 when earlier, -1 when they are equal.
int field_order(int mine, int theirs) {
  if (mine == theirs) return -1;
  return mine < theirs ? 1 : 0;
}

}  // namespace

KELERR *export_date_tm(HDF *data, const char *prefix, struct tm *ttm) {
  // One walk of the path finds the node or makes it, empty, as
  // hdf_set_value(data, prefix, "") would.
  HDF *obj = nullptr;
  bool created = false;
  KELERR *made = kel::hdf_find_or_make(data, prefix, &obj, &created);
  if (!made && created) made = kel::hdf_node_set_value(obj, "");
  if (made) return KERR_PASS(made);

  int hour = ttm->tm_hour;
  int am = 1;
  if (hour == 0) {
    hour = 12;
  } else if (hour == 12) {
    am = 0;
  } else if (hour > 12) {
    am = 0;
    hour -= 12;
  }

  // "+HHMM" as "%c%02ld%02ld" writes it, without printf's cost for every
  // date of a page.
  long minutes = kel_tz_offset(ttm) / 60;
  char tzoffset[32];
  char *p = tzoffset;
  *p++ = minutes < 0 ? '-' : '+';
  minutes = labs(minutes);
  char *const end = tzoffset + sizeof tzoffset;
  p = put_decimal(p, end, minutes / 60, true);
  p = put_decimal(p, end, minutes % 60, true);
  *p = '\0';

  DateFields f(obj);
  KELERR *err = f.number("sec", ttm->tm_sec, true);
  if (!err) err = f.number("min", ttm->tm_min, true);
  if (!err) err = f.number("24hour", ttm->tm_hour, true);
  if (!err) err = f.number("hour", hour);
  if (!err) err = f.number("am", am);
  if (!err) err = f.number("mday", ttm->tm_mday);
  if (!err) err = f.number("mon", ttm->tm_mon + 1);
  if (!err) err = f.number("year", ttm->tm_year + 1900);
  if (!err) err = f.number("2yr", ttm->tm_year % 100, true);
  if (!err) err = f.number("wday", ttm->tm_wday);
  if (!err) err = f.text("tzoffset", tzoffset);
  return KERR_PASS(err);
}

KELERR *export_date_time_t(HDF *data, const char *prefix, const char *zone,
                           time_t tt) {
  struct tm ttm;
  kel_time_expand(tt, zone, &ttm);
  return KERR_PASS(export_date_tm(data, prefix, &ttm));
}

int find_month(const char *mon) {
  if (mon == nullptr) return -1;
  for (int i = 0; i < 12; i++)
    if (strcmp(months[i], mon) == 0) return i;
  return -1;
}

int later_than(struct tm *tm, const char *date) {
  const char *ip = strchr(date, ' ');
  if (ip == nullptr) return 0;
  while (kel::is_space(*ip)) ip++;

  char mname[256] = "";
  int year = 0, day = 0, hour = 0, min = 0, sec = 0;
  if (kel::is_alpha(*ip)) {
    // asctime: "Nov  6 08:49:37 1994"
    sscanf(ip, "%25s %d %d:%d:%d %d", mname, &day, &hour, &min, &sec, &year);
  } else if (ip[0] != '\0' && ip[1] != '\0' && ip[2] == '-') {
    // RFC 850: "06-Nov-94 08:49:37 GMT", the year in two digits.
    char token[256] = "";
    sscanf(ip, "%255s %d:%d:%d", token, &hour, &min, &sec);
    size_t len = strlen(token);
    char piece[4] = "";
    memcpy(piece, token, 2);
    piece[2] = '\0';
    day = static_cast<int>(strtol(piece, nullptr, 10));
    if (len > 3) {
      size_t n = len - 3 < 3 ? len - 3 : 3;
      memcpy(mname, token + 3, n);
      mname[n] = '\0';
    }
    year = len > 7 ? static_cast<int>(strtol(token + 7, nullptr, 10)) : 0;
    year += year <= 69 ? 2000 : 1900;
  } else {
    // RFC 1123: "06 Nov 1994 08:49:37 GMT"
    sscanf(ip, "%d %255s %d %d:%d:%d", &day, mname, &year, &hour, &min, &sec);
  }
  int mon = find_month(mname);

  const int order[][2] = {{tm->tm_year + 1900, year}, {tm->tm_mon, mon},
                          {tm->tm_mday, day},         {tm->tm_hour, hour},
                          {tm->tm_min, min},          {tm->tm_sec, sec}};
  for (const auto &f : order) {
    int r = field_order(f[0], f[1]);
    if (r >= 0) return r;
  }
  return 1;
}
