// Internal to the library: a file descriptor closed when its owner goes.
#pragma once

#include <unistd.h>

namespace kel {

// Owns fd (negative for none) and closes it on destruction, however the
// function that holds it returns.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kel
