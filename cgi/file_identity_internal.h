// Internal to cgi/: whether a file kept from an earlier request is still
// the one that was read.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace kel::cgi_detail {

// Whether st describes the file recorded as (dev, ino, size, mtime): the
// same file (one replaced by renaming another over it has a new inode)
// with the same size and modification time, to the nanosecond.
inline bool same_file(const struct stat &st, dev_t dev, ino_t ino, off_t size,
                      const timespec &mtime) {
  return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
}

}  // namespace kel::cgi_detail
