/* The request loop: one handler that answers as a plain CGI program or,
 * when a FastCGI server started the program, as a FastCGI responder that
 * serves request after request in one process (libfcgi speaks the
 * protocol).
 *
 * A program calls cgiwrap_init_std with the arguments of main, sets its
 * process-wide settings (IgnoreEmptyFormVars, a configuration tree) and
 * hands its handler to fcgi_serve. docs/fastcgi.md shows the server
 * configuration. */
#ifndef KEL_CGI_FCGI_H
#define KEL_CGI_FCGI_H

#include "cgi/cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers one request. cgi has been through cgi_init and not yet through
 * cgi_parse, so the handler may register body parsers and set
 * upload_progress_cb first. The record belongs to the loop, which
 * destroys it (tree, line buffer, upload files) when the handler returns:
 * keep nothing of it. An error returned is logged by the loop and then
 * freed; when the handler wrote nothing (no header block, no byte through
 * the gateway) the loop answers with the page of cgi_error_response. */
typedef KELERR *(*SERVE_FUNC)(CGI *cgi, void *data);

/* Non-zero when the program should act as a FastCGI responder: descriptor
 * 0 is a listening socket (getpeername fails with ENOTCONN, which is how
 * spawn-fcgi and the servers hand it over), or the process environment
 * sets KEL_FCGI_LISTEN to an address to listen on: "HOST:PORT" (IPv4),
 * "PORT" or ":PORT" (the loopback address 127.0.0.1), "*:PORT" (every
 * address), "unix:PATH" or PATH (a Unix socket). */
KEL_API int fcgi_is_fastcgi(void);

/* Runs handler with data for every request, each in a record of its own
 * whose tree starts as a copy of config (null: an empty tree; only read).
 * As plain CGI it answers the process's one request and returns. As
 * FastCGI it serves requests, one at a time, on descriptor 0 or at
 * KEL_FCGI_LISTEN, watching every connection the server keeps open, and
 * binds the gateway to each request, releasing everything of a request
 * before the next; libfcgi refuses peers not on FCGI_WEB_SERVER_ADDRS
 * when that is set. On SIGTERM or after "Config.FastCGI.MaxRequests"
 * requests (0 or absent: no limit) it finishes the request in flight and
 * those already waiting, then returns null (docs/fastcgi.md). As FastCGI
 * it keeps the templates cgi_display parses, up to
 * "Config.FastCGI.TemplateCache" bytes of template files (default 4 MiB,
 * 0: none), each parsed again when one of its files changes, and the
 * signing keys of "Config.SecretFile", each read again when its file
 * changes; SIGHUP drops them all. An error of
 * a request is logged (and answered as SERVE_FUNC says) and never ends the
 * loop. Returns null, or an error
 * of the loop itself: KERR_SYSTEM (libfcgi cannot be loaded or
 * initialised, the socket cannot listen, accepting fails, the Unix socket
 * was removed or replaced) or KERR_NOMEM. */
KEL_API KELERR *fcgi_serve(HDF *config, SERVE_FUNC handler, void *data);

#ifdef __cplusplus
}
#endif

#endif
