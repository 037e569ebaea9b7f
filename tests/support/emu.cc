/*
 * Plays the web server's part in tests. The callbacks get their Emu back through the context
 * pointer and work on that object alone: reads take from body at body_pos, writes add to out, and
 * the two kinds of write share one call counter. install() hands out the object's bare address, so
 * uninstall() must run before the object goes.
 */
#include "support/emu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kel_test {
namespace {

Emu *self(void *p) { return static_cast<Emu *>(p); }

int emu_read(void *p, char *buf, int len) {
  Emu *e = self(p);
  int index = static_cast<int>(e->read_requests.size());
  e->read_requests.push_back(len);
  // Reads are logged before these tests, so a failed one uses up its index too.
  if (index == e->fail_read_at) return -1;
  if (e->end_read_at >= 0 && index >= e->end_read_at) return 0;
  size_t want = static_cast<size_t>(len);
  if (!e->read_pattern.empty()) {
    // The pattern 1, 3 offers 1, 3, 1, 3 bytes in turn; a negative entry leaves the size as asked.
    int n = e->read_pattern[e->read_pattern_pos++ % e->read_pattern.size()];
    if (n >= 0 && static_cast<size_t>(n) < want) want = n;
  } else if (e->max_read > 0 && static_cast<size_t>(e->max_read) < want) {
    want = e->max_read;
  }
  size_t left = e->body.size() - e->body_pos;
  if (want > left) want = left;
  memcpy(buf, e->body.data() + e->body_pos, want);
  e->body_pos += want;
  return static_cast<int>(want);
}

int emu_writef(void *p, const char *fmt, va_list ap) {
  Emu *e = self(p);
  int index = e->writes++;
  if (e->fail_write_at >= 0 && index >= e->fail_write_at) return -1;
  if (e->writef_result) return e->writef_result;
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy.
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n, '\0');
  vsnprintf(s.data(), n + 1, fmt, ap);
  e->out += s;
  return 0;
}

int emu_write(void *p, const char *buf, int len) {
  Emu *e = self(p);
  int index = e->writes++;
  if (e->fail_write_at >= 0 && index >= e->fail_write_at) return len > 0 ? len - 1 : -1;
  if (e->write_short) return len > 0 ? len - 1 : -1;
  e->out.append(buf, len);
  return len;
}

char *emu_getenv(void *p, const char *name) {
  Emu *e = self(p);
  auto it = e->env.find(name);
  return it == e->env.end() ? nullptr : strdup(it->second.c_str());
}

int emu_putenv(void *p, const char *name, const char *value) {
  Emu *e = self(p);
  e->putenv_log[name] = value;
  e->env[name] = value;
  return 0;
}

int emu_iterenv(void *p, int index, char **name, char **value) {
  Emu *e = self(p);
  // Past the last variable the result is still 0; the end shows in name and value staying
  // untouched.
  if (index < 0 || static_cast<size_t>(index) >= e->env.size()) return 0;
  auto it = e->env.begin();
  std::advance(it, index);
  *name = strdup(it->first.c_str());
  *value = strdup(it->second.c_str());
  return 0;
}

}  // namespace

void Emu::install() {
  cgiwrap_init_emu(this, emu_read, emu_writef, emu_write, emu_getenv,
                   emu_putenv, emu_iterenv);
}

void Emu::uninstall() {
  cgiwrap_init_emu(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
}

}  // namespace kel_test
