// Internal to the library: the checks that tell a program about its
// mistakes on the diagnostic output (ke_warn) instead of letting them pass
// in silence: a key under "Config." or "cgiout" that the library does not
// read (a misspelt setting does nothing at all otherwise), and a request
// body that nobody read.
#pragma once

#include "cgi/cgi.h"

namespace kel::cgi_detail {

// Warns once per process run about each key below "Config." in hdf that
// the library does not read, naming the known key nearest to it. cgi_init
// calls it on the tree it is given.
void check_config_keys(HDF *hdf);

// What is about to go out.
enum class Answer {
  kPage,       // cgi_output: the "cgiout" header block and a body
  kRedirect,   // a redirect
  kErrorPage,  // an error page: the request is refused anyway
};

// Every answer begins here, before its first byte: checks the "Config."
// and "cgiout" keys as check_config_keys does, warns once when the body
// announced by the request was never looked at (cgi_parse was not called,
// nor cgi_drain_body), unless the answer refuses the request (an error
// page, or a page whose "cgiout.Status" is 4xx or 5xx), then drains what
// is left of the body (cgi_drain_body). cgi may be null.
void answer_begins(CGI *cgi, Answer kind);

}  // namespace kel::cgi_detail
