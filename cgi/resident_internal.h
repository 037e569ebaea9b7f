// Internal to cgi/: what a FastCGI process keeps from one request to the
// next (parsed templates, the compressor's state, the signing keys), and
// the binding through which the calls of the request being answered find
// it.
#pragma once

#include <zlib.h>

#include "cgi/secret_internal.h"
#include "cgi/tpl_cache_internal.h"

struct libdeflate_compressor;

namespace kel::cgi_detail {

// The state of the page compressor, made on first use and kept for the
// next page: libdeflate's, or in a library built without libdeflate
// zlib's with its largest settings (reset for every page). cgi_output
// compresses with it when its request has one (cgi/cgi_output.cc).
class PageCompressor {
 public:
  PageCompressor() = default;
  ~PageCompressor();
  PageCompressor(const PageCompressor &) = delete;
  PageCompressor &operator=(const PageCompressor &) = delete;

  // zlib's stream ready for a new page, or null when it cannot be made
  // (*rc: deflateInit2's or deflateReset's result).
  z_stream *zlib(int *rc);
  // libdeflate's compressor at level 6, or null (out of memory, or a
  // library built without libdeflate).
  libdeflate_compressor *libdeflate();

 private:
  z_stream zlib_ = {};
  bool zlib_ready_ = false;
  libdeflate_compressor *libdeflate_ = nullptr;
};

struct Resident {
  explicit Resident(long long template_bytes)
      : templates(template_bytes), keep_templates(template_bytes > 0) {}
  TemplateCache templates;
  bool keep_templates;
  PageCompressor compressor;
  KeptKeys keys;
};

// What the process keeps, while the FastCGI loop answers a request; null
// otherwise (plain CGI).
Resident *current_resident();

// Makes resident the current one for the life of the binding (the FastCGI
// loop binds it around each request it answers, like the gateway).
class ResidentBinding {
 public:
  explicit ResidentBinding(Resident *resident);
  ~ResidentBinding();
  ResidentBinding(const ResidentBinding &) = delete;
  ResidentBinding &operator=(const ResidentBinding &) = delete;
};

}  // namespace kel::cgi_detail
