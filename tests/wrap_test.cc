// The gateway wrapper in standard and emulated mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

#include "cgi/cgiwrap.h"
#include "support/emu.h"
#include "support/errors.h"

using kel_test::Emu;

namespace {

std::string message(KELERR *err) { return kel_test::error_message(err); }

// The callbacks a test installs are process-wide, so they outlive the Emu object or host data they
// point to unless something removes them. TearDown also runs after a failed ASSERT has left the
// test body early, so the next test starts in standard mode either way.
class Wrap : public ::testing::Test {
 protected:
  void TearDown() override { Emu::uninstall(); }
};

// Runs first in this program: nothing is initialised yet.
TEST_F(Wrap, AStandardModeWithoutInit) {
  setenv("KEL_WRAP_SET", "value", 1);
  setenv("KEL_WRAP_EMPTY", "", 1);
  unsetenv("KEL_WRAP_UNSET");
  // A non-null start value, so that a call which reports success without storing anything can't
  // pass for one that stored null.
  char *value = reinterpret_cast<char *>(1);
  ASSERT_EQ(cgiwrap_getenv("KEL_WRAP_SET", &value), nullptr);
  EXPECT_STREQ(value, "value");
  free(value);
  // A variable set to nothing yields an allocated empty string, while an unset one yields null;
  // neither is an error, so callers tell the two apart by the pointer alone.
  ASSERT_EQ(cgiwrap_getenv("KEL_WRAP_EMPTY", &value), nullptr);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  free(value);
  ASSERT_EQ(cgiwrap_getenv("KEL_WRAP_UNSET", &value), nullptr);
  EXPECT_EQ(value, nullptr);

  char *name = reinterpret_cast<char *>(1);
  // With no environment list handed over yet, even index 0 gives a null pair and no error. The
  // name starts as 1, so the null seen below was stored by the call.
  ASSERT_EQ(cgiwrap_iterenv(0, &name, &value), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);

  ASSERT_EQ(cgiwrap_putenv("KEL_WRAP_PUT", "a=b"), nullptr);
  EXPECT_STREQ(getenv("KEL_WRAP_PUT"), "a=b");
  EXPECT_EQ(cgiwrap_write("", 0), nullptr);
}

TEST_F(Wrap, StandardIterenvWalksEnvp) {
  // Each entry splits at its first "=", so "B=x=y" is B with the value "x=y", and "C=" has an
  // empty value rather than a null one.
  char e0[] = "A=1", e1[] = "B=x=y", e2[] = "NOEQUALS", e3[] = "C=";
  char *envp[] = {e0, e1, e2, e3, nullptr};
  cgiwrap_init_std(0, nullptr, envp);
  struct Case {
    int index;
    const char *name, *value;
  };
  // Index 2 gives a null name although index 3 still holds C: a null name alone does not mark the
  // end of the list. Index 4 is the terminator, and -1 is refused in the same quiet way.
  const Case cases[] = {{0, "A", "1"},         {1, "B", "x=y"},
                        {2, nullptr, nullptr}, {3, "C", ""},
                        {4, nullptr, nullptr}, {-1, nullptr, nullptr}};
  for (const Case &c : cases) {
    char *name = nullptr, *value = nullptr;
    ASSERT_EQ(cgiwrap_iterenv(c.index, &name, &value), nullptr);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(name, nullptr) << c.index;
      EXPECT_EQ(value, nullptr);
    }
    free(name);
    free(value);
  }
  char *empty[] = {nullptr};
  cgiwrap_init_std(0, nullptr, empty);
}

TEST_F(Wrap, StandardReadAtEndOfInputGivesZero) {
  FILE *saved = stdin;
  stdin = fopen("/dev/null", "r");
  ASSERT_NE(stdin, nullptr);
  char buf[16];
  // No read can report -5, so the 0 below must have been stored by the call.
  int n = -5;
  cgiwrap_read(buf, sizeof(buf), &n);
  EXPECT_EQ(n, 0);
  fclose(stdin);
  stdin = saved;
}

// A body on a pipe gets a larger pipe buffer; one read through a host's
// callback leaves standard input alone.
TEST_F(Wrap, StandardInitWidensAPipeOnStdin) {
  int saved = dup(STDIN_FILENO);
  Emu emu;
  for (bool emulated : {false, true}) {
    SCOPED_TRACE(emulated);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Capacity belongs to the pipe, not to the descriptor, so the size read here through fds[0]
    // compares with the one read later through standard input. Each round makes a new pipe because
    // the first one has been enlarged.
    int before = fcntl(fds[0], F_GETPIPE_SZ);
    dup2(fds[0], STDIN_FILENO);
    if (emulated) emu.install();
    cgiwrap_init_std(0, nullptr, nullptr);
    int after = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
    EXPECT_EQ(after, emulated ? before : 1 << 20);
    Emu::uninstall();
    dup2(saved, STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
  }
  close(saved);
}

// Standard input gets the wrapper's 64 KiB buffer when the wrapper reads
// it, and is never touched while a host's read callback supplies the body.
TEST_F(Wrap, StdinBufferOnlyForTheRealStandardInput) {
  FILE *saved = stdin;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "from stdin", 10), 10);
  // With the write end closed, the later request for 32 bytes ends after the 10 available instead
  // of waiting for more.
  close(fds[1]);
  stdin = fdopen(fds[0], "r");
  ASSERT_NE(stdin, nullptr);
  // The C library gives a stream its buffer at the first use, so a size of 0 shows that nothing
  // has read from or configured this one.
  ASSERT_EQ(__fbufsize(stdin), 0u);
  Emu emu;
  emu.body = "from host";
  emu.install();
  char buf[32];
  int n = 0;
  cgiwrap_read(buf, sizeof buf, &n);
  EXPECT_EQ(std::string(buf, n), "from host");
  EXPECT_EQ(__fbufsize(stdin), 0u);
  Emu::uninstall();
  // The same call now falls through to the real stream. Getting all of "from stdin" shows that the
  // emulated read consumed none of it.
  cgiwrap_read(buf, sizeof buf, &n);
  EXPECT_EQ(std::string(buf, n), "from stdin");
  EXPECT_EQ(__fbufsize(stdin), 64u * 1024);
  fclose(stdin);
  stdin = saved;
}

TEST_F(Wrap, EmulatedCallbacksAndTheirFailures) {
  Emu emu;
  emu.env = {{"A", "1"}};
  emu.body = "hello";
  emu.install();
  char *envp[] = {nullptr};
  cgiwrap_init_std(0, nullptr, envp);  // keeps the callbacks

  char *value = nullptr;
  ASSERT_EQ(cgiwrap_getenv("A", &value), nullptr);
  EXPECT_STREQ(value, "1");
  free(value);

  char buf[8];
  int n = 0;
  cgiwrap_read(buf, sizeof(buf), &n);
  EXPECT_EQ(std::string(buf, n), "hello");

  ASSERT_EQ(cgiwrap_writef("%s-%d|", "x", 7), nullptr);
  ASSERT_EQ(cgiwrap_write("a\0b", 3), nullptr);
  // Both calls append to one output in order: 4 bytes from the format, then 3 raw ones. The
  // explicit 7 keeps the NUL inside the expected string, where a plain literal would stop at
  // "x-7|a".
  EXPECT_EQ(emu.out, std::string("x-7|a\0b", 7));

  // A failing callback is reported by its own result; errno, left over
  // from some earlier call, is not part of the message.
  emu.writef_result = 5;
  errno = ENOENT;
  KELERR *err = cgiwrap_writef("%s", "x");
  ASSERT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_EQ(message(err), "writef_cb returned 5");
  // The frames run from the innermost out: the variadic function passes its work to the va_list
  // one, where the error is raised.
  EXPECT_EQ(kel_test::error_frames(err),
            (std::vector<std::string>{"cgi/cgiwrap:cgiwrap_writevf", "cgi/cgiwrap:cgiwrap_writef"}));
  kerr_ignore(&err);

  // A count below the requested length is a failure too, here 2 of 3 bytes, and the message
  // carries both numbers.
  emu.write_short = true;
  errno = ENOENT;
  err = cgiwrap_write("abc", 3);
  ASSERT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_EQ(message(err), "write_cb returned 2<3");
  kerr_ignore(&err);

  ASSERT_EQ(cgiwrap_putenv("P", "q"), nullptr);
  EXPECT_EQ(emu.putenv_log["P"], "q");
}

// A host that replaces only the output: variables still come from the
// process.
TEST_F(Wrap, PartialEmulation) {
  Emu emu;
  // Only the data pointer is set and every callback is null, so the lookup below is served by the
  // process environment.
  cgiwrap_init_emu(&emu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  setenv("KEL_WRAP_PARTIAL", "proc", 1);
  char *value = nullptr;
  ASSERT_EQ(cgiwrap_getenv("KEL_WRAP_PARTIAL", &value), nullptr);
  EXPECT_STREQ(value, "proc");
  free(value);
}

int failing_putenv(void *, const char *, const char *) { return 1; }
int failing_iterenv(void *, int, char **, char **) { return 7; }

TEST_F(Wrap, HostFailuresBecomeErrors) {
  // The last two places take the putenv and iterenv callbacks. A nonzero result from the first is
  // reported as lack of memory, one from the second as a system error that quotes the number.
  cgiwrap_init_emu(nullptr, nullptr, nullptr, nullptr, nullptr, failing_putenv,
                   failing_iterenv);
  KELERR *err = cgiwrap_putenv("N", "V");
  ASSERT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(message(err), "putenv_cb says nomem when N=V");
  kerr_ignore(&err);
  char *name = nullptr, *value = nullptr;
  err = cgiwrap_iterenv(0, &name, &value);
  ASSERT_TRUE(kerr_match(err, KERR_SYSTEM));
  EXPECT_EQ(message(err), "iterenv_cb returned 7");
  EXPECT_EQ(name, nullptr);
  kerr_ignore(&err);
}

TEST_F(Wrap, StandardAllocationFailures) {
  setenv("KEL_WRAP_SET", "value", 1);
  char *value = nullptr;
  kel_alloc_fail_at(1, 0);
  KELERR *err = cgiwrap_getenv("KEL_WRAP_SET", &value);
  ASSERT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(message(err), "Unable to duplicate env var KEL_WRAP_SET=value");
  EXPECT_EQ(value, nullptr);
  kerr_ignore(&err);

  char e0[] = "NAME=value";
  char *envp[] = {e0, nullptr};
  cgiwrap_init_std(0, nullptr, envp);
  // At k = 2 the name has already been copied when the value's copy fails, yet both outputs must
  // be null: the caller gets a whole pair or nothing.
  for (long k : {1, 2}) {  // the name's copy, then the value's
    char *name = nullptr;
    kel_alloc_fail_at(k, 0);
    err = cgiwrap_iterenv(0, &name, &value);
    ASSERT_TRUE(kerr_match(err, KERR_NOMEM)) << k;
    EXPECT_EQ(message(err), "iterenv says nomem for NAME=value");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    kerr_ignore(&err);
  }
  kel_alloc_fail_at(1, 0);
  err = cgiwrap_putenv("X", "y");
  ASSERT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(message(err), "Unable to allocate memory for putenv X=y");
  kerr_ignore(&err);
  // Allocations are counted from 1, so 0 leaves none marked to fail in whatever runs next.
  kel_alloc_fail_at(0, 0);
}

}  // namespace
