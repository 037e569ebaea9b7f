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
 * freed. */
typedef KELERR *(*SERVE_FUNC)(CGI *cgi, void *data);

/* Non-zero when the program should act as a FastCGI responder: descriptor
 * 0 is a listening socket (getpeername fails with ENOTCONN, which is how
 * spawn-fcgi and the servers hand it over), or the process environment
 * sets KEL_FCGI_LISTEN to an address to listen on: "HOST:PORT" (IPv4),
 * "PORT" or ":PORT" (the loopback address 127.0.0.1), "*:PORT" (every
 * address), "unix:PATH" or PATH (a Unix socket). */
KEL_API int fcgi_is_fastcgi(void);

/* Runs handler with data for every request, each in a record of its own
 * whose tree starts as a copy of config (null: an empty tree; config
 * stays the caller's and is only read).
 *
 * As plain CGI (fcgi_is_fastcgi() is 0) it answers the one request of the
 * process through the gateway as the program set it up, then returns.
 *
 * As FastCGI it accepts requests on descriptor 0, or on a socket it opens
 * at the address in KEL_FCGI_LISTEN (backlog 128; a Unix socket path it
 * opened is removed when the loop ends). libfcgi closes, unanswered, a TCP
 * connection from an IPv4 address not on FCGI_WEB_SERVER_ADDRS (a
 * comma-separated list in the process environment) when that is set. A
 * connection that the server asks to keep open (FCGI_KEEP_CONN) is kept
 * for its next request, up to 64 of them; one request is served at a
 * time, but every kept connection and the listening socket are watched,
 * and the listening socket is made non-blocking. For each request the
 * gateway's callbacks (cgiwrap_init_emu) are bound to that request's
 * parameters, body and output: cgiwrap_getenv reads the request's
 * parameters only, never the process environment, and cgiwrap_putenv
 * changes them for this request alone. Between requests nothing of a
 * request survives: its record, tree, line reader, upload files (kept
 * paths deleted) and environment changes are gone before the next one is
 * accepted. Process-wide values (IgnoreEmptyFormVars, the error types,
 * the compiled link patterns) stay as they are.
 *
 * The loop ends, and fcgi_serve returns null, on SIGTERM and after
 * "Config.FastCGI.MaxRequests" requests (read from config; 0 or absent:
 * no limit): a request in progress is finished (unless the program
 * handles SIGTERM itself, the loop installs a handler under which its
 * reads are not cut short), then the requests already waiting are
 * answered (one on each kept connection, the connections queued on the
 * listening socket), then every connection is closed. The loop ends with
 * an error when accepting fails (the listening socket shut down or
 * closed) and when the path of its Unix socket is removed or names
 * another socket (looked at every second while it waits). libfcgi
 * catches SIGPIPE, so a client that goes away makes a write fail instead
 * of ending the process. After the handler the loop reads and drops what
 * is left of the body, up to 64 KiB, and closes the connection at once;
 * with more left, libfcgi closes it gracefully (waiting up to two seconds
 * for the server to close its end).
 *
 * Errors of a request never end the loop or reach the caller: an error
 * of cgi_init or of the handler is written, trace and message, to the
 * request's error stream (FastCGI; the server logs it) or to standard
 * error (plain CGI), and when nothing had been written for the request a
 * bare "Status: 500" response is sent (as plain CGI only for a failed
 * cgi_init; a program that wrote nothing then ends, and the server
 * answers as for any CGI program without output). The result is null,
 * or an error of the loop itself: KERR_SYSTEM "Unable to load
 * libfcgi.so.0 (FastCGI needs libfcgi): %s" (the loader's reason; the
 * library is loaded on first FastCGI use, never for plain CGI), "Unable
 * to load libfcgi.so.0: it has no %s", "Unable to initialise libfcgi",
 * "Unable to listen on %s", "Unable to prepare the FastCGI socket",
 * "Unable to prepare a FastCGI request", "Unable to wait for FastCGI
 * connections", "Unable to accept FastCGI connections: %s" (the system's
 * reason), "The FastCGI socket %s was removed or replaced"; KERR_NOMEM. */
KEL_API KELERR *fcgi_serve(HDF *config, SERVE_FUNC handler, void *data);

#ifdef __cplusplus
}
#endif

#endif
