// A fixture for writers that read nothing but the tree: a CGI record over a
// bare tree, with the emulated gateway capturing the response in emu_.out.
#pragma once

#include <gtest/gtest.h>

#include "cgi/cgi.h"
#include "support/emu.h"

namespace kel_test {

class BareRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hdf_init(&cgi_.hdf), nullptr);
    emu_.install();
  }
  void TearDown() override {
    Emu::uninstall();
    hdf_destroy(&cgi_.hdf);
  }
  void set(const char *key, const char *value) {
    ASSERT_EQ(hdf_set_value(cgi_.hdf, key, value), nullptr);
  }
  // Starts the answer of another request on the same record: nothing
  // written so far, no response sent.
  void new_response() {
    emu_.out.clear();
    cgi_.response_sent = 0;
  }

  CGI cgi_{};
  Emu emu_;
};

}  // namespace kel_test
