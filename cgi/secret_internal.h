// Internal to the library: the request's signing keys, read from the files
// that "Config.SecretFile" and "Config.SecretFile.Previous" name, and what
// the signed cookies and the cross-site check keep for one request.
#pragma once

#include <sodium.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "cgi/cgi.h"

// One cookie of the request whose signature verified: its name and the
// value it carries, both from malloc.
struct kel_verified_cookie {
  struct kel_verified_cookie *next;
  char *name;
  char *value;
};

// Never shown: the keys live here, outside the tree, so that neither the
// debug view nor a dump can reach them, and cgi_destroy wipes them.
struct kel_cgi_secrets {
  // Keys derived from the key files: [0] signs and verifies, [1] (when
  // key_count is 2) only verifies, so that cookies signed before a
  // rotation still hold.
  unsigned char key[2][crypto_auth_hmacsha256_KEYBYTES];
  int key_count;  // 0 until the files are read
  bool error_logged;
  struct kel_verified_cookie *verified;
  // The request's cross-site token, empty until cgi_csrf_token makes it.
  char csrf_token[64];
};

namespace kel::cgi_detail {

// A MAC as cookies and tokens carry it: base64url without padding (the
// macro counts the NUL as well).
inline constexpr size_t kMacTextLen =
    sodium_base64_ENCODED_LEN(crypto_auth_hmacsha256_BYTES,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;

// The record's secrets, made on first use. KERR_NOMEM.
KELERR *secrets_of(CGI *cgi, kel_cgi_secrets **out);

// The record's keys, reading the key files the first time (in a FastCGI
// process, through the process's KeptKeys). Errors:
// KERR_ASSERT when "Config.SecretFile" is not set or a file is not a
// regular file, may be read or written by its group or by others, holds
// fewer than 32 bytes or more than 4096; KERR_IO when a file cannot be
// opened or read; KERR_SYSTEM when libsodium cannot start; KERR_NOMEM.
// No message holds a byte of a key.
KELERR *signing_keys(CGI *cgi, kel_cgi_secrets **out);

// The keys a FastCGI process keeps between requests, so that a request
// costs one stat of each key file rather than reading it: a kept key
// serves while its file has the identity (st_dev, st_ino), modification
// time and size it had when read, and is still a regular file that only
// its owner may read or write; on any change the file is read again, with
// every check. A file modified in the last two seconds is not kept, since
// a rewrite within the clock's granularity would leave its time as it
// was. Every kept key is wiped when it is replaced, on clear() (SIGHUP)
// and when the store goes.
class KeptKeys {
 public:
  KeptKeys() = default;
  ~KeptKeys() { clear(); }
  KeptKeys(const KeptKeys &) = delete;
  KeptKeys &operator=(const KeptKeys &) = delete;

  // Fills out with the key of the file at path, for slot 0 (the current
  // key) or 1 (the previous one); setting names the file's setting in the
  // errors, which are those of signing_keys.
  KELERR *get(int slot, const char *setting, const char *path, unsigned char *out);

  // Wipes and forgets the key kept for slot.
  void forget(int slot);
  // Wipes and forgets every kept key.
  void clear();

 private:
  struct Kept {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    unsigned char key[crypto_auth_hmacsha256_KEYBYTES] = {};
  };
  static void drop(Kept &kept);

  Kept kept_[2];
};

// Wipes the keys and frees the secrets (cgi_destroy).
void free_secrets(CGI *cgi);

// The value of the request's cookie name when its signature verifies with
// one of the keys and it has not expired, else null (also for no such
// cookie). The text belongs to the record. Errors: those of signing_keys.
KELERR *verified_cookie(CGI *cgi, const char *name, const char **value);

// For the calls that answer null instead of an error: logs err when it is
// the request's first, so that a page that asks many times writes one
// line; frees it in every case.
void log_first_error(CGI *cgi, KELERR *err);

}  // namespace kel::cgi_detail
