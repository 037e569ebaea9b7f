// The stripper as machines without SSE2 build it (a 64-bit word for a
// block), compiled into this program in place of the library's and held
// to the same tests.
#undef __SSE2__
#include "cgi/cgi_ws_strip.cc"

#define KEL_WS_STRIP_SUITE WsStripWords
#include "ws_strip_test.cc"
