// Request intake and response output: the CGI record, environment import,
// query/form/cookie decoding, body dispatch, and the response writers.
#include "cgi/cgi.h"

#define KERR_SOURCE "cgi/cgi"

// ---- Request lifecycle and environment import ----

// ---- Query, form and cookie decoding ----

// ---- Body dispatch ----

// ---- Response headers and output pipeline ----

// ---- Template display ----

// ---- Redirects, error pages, debug environment ----

// ---- Cookies ----

// ---- Escape wrappers ----
