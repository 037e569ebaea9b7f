// The request record and its lifecycle: the environment import tables,
// cgi_init (error types, record, environment, cookies, query) and cgi_destroy.
#include "cgi/cgi.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "cgi/cgi_keys_internal.h"
#include "cgi/env_index_internal.h"
#include "cgi/secret_internal.h"

#define KERR_SOURCE "cgi/cgi"

// These five stay at -1 until _register_error_types passes their addresses to kerr_register, which
// happens in the first cgi_init. Before that they share one value, so a comparison with them
// cannot tell one error type from another.
int CGIFinished = -1;
int CGIUploadCancelled = -1;
int CGIParseNotHandled = -1;
int CGIRequestTooLarge = -1;
int CGIForbidden = -1;
// A process-wide default that cgi_init copies into each new record as 0 or 1 (a setting of 5
// becomes 1). Changing it later affects only records made afterwards.
int IgnoreEmptyFormVars = 0;

// Variables of RFC 3875 and the TLS variables that servers (Apache's
// mod_ssl and its predecessors) pass, imported under "CGI.". Several
// spellings of one value share a name; the last set row wins.
CGI_VAR CGIVars[] = {
    {"AUTH_TYPE", "AuthType"},
    {"CONTENT_TYPE", "ContentType"},
    {"CONTENT_LENGTH", "ContentLength"},
    {"DOCUMENT_ROOT", "DocumentRoot"},
    {"GATEWAY_INTERFACE", "GatewayInterface"},
    {"PATH_INFO", "PathInfo"},
    {"PATH_TRANSLATED", "PathTranslated"},
    {"QUERY_STRING", "QueryString"},
    {"REDIRECT_REQUEST", "RedirectRequest"},
    {"REDIRECT_QUERY_STRING", "RedirectQueryString"},
    {"REDIRECT_STATUS", "RedirectStatus"},
    {"REDIRECT_URL", "RedirectURL"},
    {"REMOTE_ADDR", "RemoteAddress"},
    {"REMOTE_HOST", "RemoteHost"},
    {"REMOTE_IDENT", "RemoteIdent"},
    {"REMOTE_PORT", "RemotePort"},
    {"REMOTE_USER", "RemoteUser"},
    {"REMOTE_GROUP", "RemoteGroup"},
    {"REQUEST_METHOD", "RequestMethod"},
    {"REQUEST_URI", "RequestURI"},
    {"SCRIPT_FILENAME", "ScriptFilename"},
    {"SCRIPT_NAME", "ScriptName"},
    {"SERVER_ADDR", "ServerAddress"},
    {"SERVER_ADMIN", "ServerAdmin"},
    {"SERVER_NAME", "ServerName"},
    {"SERVER_PORT", "ServerPort"},
    {"SERVER_ROOT", "ServerRoot"},
    {"SERVER_PROTOCOL", "ServerProtocol"},
    {"SERVER_SOFTWARE", "ServerSoftware"},
    {"HTTPS", "HTTPS"},
    {"SSL_PROTOCOL", "SSL.Protocol"},
    {"SSL_SESSION_ID", "SSL.SessionID"},
    {"SSL_CIPHER", "SSL.Cipher"},
    {"SSL_CIPHER_EXPORT", "SSL.Cipher.Export"},
    {"SSL_CIPHER_USEKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"SSL_CIPHER_ALGKEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_VERSION_INTERFACE", "SSL.Version.Interface"},
    {"SSL_VERSION_LIBRARY", "SSL.Version.Library"},
    {"SSL_CLIENT_M_VERSION", "SSL.Client.M.Version"},
    {"SSL_CLIENT_M_SERIAL", "SSL.Client.M.Serial"},
    {"SSL_CLIENT_S_DN", "SSL.Client.S.DN"},
    {"SSL_CLIENT_S_DN_x509", "SSL.Client.S.DN.x509"},
    {"SSL_CLIENT_I_DN", "SSL.Client.I.DN"},
    {"SSL_CLIENT_I_DN_x509", "SSL.Client.I.DN.x509"},
    {"SSL_CLIENT_V_START", "SSL.Client.V.Start"},
    {"SSL_CLIENT_V_END", "SSL.Client.V.End"},
    {"SSL_CLIENT_A_SIG", "SSL.Client.A.SIG"},
    {"SSL_CLIENT_A_KEY", "SSL.Client.A.KEY"},
    {"SSL_CLIENT_CERT", "SSL.Client.CERT"},
    {"SSL_CLIENT_CERT_CHAINn", "SSL.Client.CERT.CHAINn"},
    {"SSL_CLIENT_VERIFY", "SSL.Client.Verify"},
    {"SSL_SERVER_M_VERSION", "SSL.Server.M.Version"},
    {"SSL_SERVER_M_SERIAL", "SSL.Server.M.Serial"},
    {"SSL_SERVER_S_DN", "SSL.Server.S.DN"},
    {"SSL_SERVER_S_DN_x509", "SSL.Server.S.DN.x509"},
    {"SSL_SERVER_S_DN_CN", "SSL.Server.S.DN.CN"},
    {"SSL_SERVER_S_DN_EMAIL", "SSL.Server.S.DN.Email"},
    {"SSL_SERVER_S_DN_O", "SSL.Server.S.DN.O"},
    {"SSL_SERVER_S_DN_OU", "SSL.Server.S.DN.OU"},
    {"SSL_SERVER_S_DN_C", "SSL.Server.S.DN.C"},
    {"SSL_SERVER_S_DN_SP", "SSL.Server.S.DN.SP"},
    {"SSL_SERVER_S_DN_L", "SSL.Server.S.DN.L"},
    {"SSL_SERVER_I_DN", "SSL.Server.I.DN"},
    {"SSL_SERVER_I_DN_x509", "SSL.Server.I.DN.x509"},
    {"SSL_SERVER_I_DN_CN", "SSL.Server.I.DN.CN"},
    {"SSL_SERVER_I_DN_EMAIL", "SSL.Server.I.DN.Email"},
    {"SSL_SERVER_I_DN_O", "SSL.Server.I.DN.O"},
    {"SSL_SERVER_I_DN_OU", "SSL.Server.I.DN.OU"},
    {"SSL_SERVER_I_DN_C", "SSL.Server.I.DN.C"},
    {"SSL_SERVER_I_DN_SP", "SSL.Server.I.DN.SP"},
    {"SSL_SERVER_I_DN_L", "SSL.Server.I.DN.L"},
    {"SSL_SERVER_V_START", "SSL.Server.V.Start"},
    {"SSL_SERVER_V_END", "SSL.Server.V.End"},
    {"SSL_SERVER_A_SIG", "SSL.Server.A.SIG"},
    {"SSL_SERVER_A_KEY", "SSL.Server.A.KEY"},
    {"SSL_SERVER_CERT", "SSL.Server.CERT"},
    {"SSL_PROTOCOL_VERSION", "SSL.Protocol"},
    {"SSLEAY_VERSION", "SSL.Version.Library"},
    {"HTTPS_CIPHER", "SSL.Cipher"},
    {"HTTPS_EXPORT", "SSL.Cipher.Export"},
    {"HTTPS_SECRETKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"HTTPS_KEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SERVER_KEY_SIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SERVER_CERTIFICATE", "SSL.Server.CERT"},
    {"SSL_SERVER_CERT_START", "SSL.Server.V.Start"},
    {"SSL_SERVER_CERT_END", "SSL.Server.V.End"},
    {"SSL_SERVER_CERT_SERIAL", "SSL.Server.M.Serial"},
    {"SSL_SERVER_SIGNATURE_ALGORITHM", "SSL.Server.A.SIG"},
    {"SSL_SERVER_DN", "SSL.Server.S.DN"},
    {"SSL_SERVER_CN", "SSL.Server.S.DN.CN"},
    {"SSL_SERVER_EMAIL", "SSL.Server.S.DN.Email"},
    {"SSL_SERVER_O", "SSL.Server.S.DN.O"},
    {"SSL_SERVER_OU", "SSL.Server.S.DN.OU"},
    {"SSL_SERVER_C", "SSL.Server.S.DN.C"},
    {"SSL_SERVER_SP", "SSL.Server.S.DN.SP"},
    {"SSL_SERVER_L", "SSL.Server.S.DN.L"},
    {"SSL_SERVER_IDN", "SSL.Server.I.DN"},
    {"SSL_SERVER_ICN", "SSL.Server.I.DN.CN"},
    {"SSL_SERVER_IEMAIL", "SSL.Server.I.DN.Email"},
    {"SSL_SERVER_IO", "SSL.Server.I.DN.O"},
    {"SSL_SERVER_IOU", "SSL.Server.I.DN.OU"},
    {"SSL_SERVER_IC", "SSL.Server.I.DN.C"},
    {"SSL_SERVER_ISP", "SSL.Server.I.DN.SP"},
    {"SSL_SERVER_IL", "SSL.Server.I.DN.L"},
    {"SSL_CLIENT_CERTIFICATE", "SSL.Client.CERT"},
    {"SSL_CLIENT_CERT_START", "SSL.Client.V.Start"},
    {"SSL_CLIENT_CERT_END", "SSL.Client.V.End"},
    {"SSL_CLIENT_CERT_SERIAL", "SSL.Client.M.Serial"},
    {"SSL_CLIENT_SIGNATURE_ALGORITHM", "SSL.Client.A.SIG"},
    {"SSL_CLIENT_DN", "SSL.Client.S.DN"},
    {"SSL_CLIENT_CN", "SSL.Client.S.DN.CN"},
    {"SSL_CLIENT_EMAIL", "SSL.Client.S.DN.Email"},
    {"SSL_CLIENT_O", "SSL.Client.S.DN.O"},
    {"SSL_CLIENT_OU", "SSL.Client.S.DN.OU"},
    {"SSL_CLIENT_C", "SSL.Client.S.DN.C"},
    {"SSL_CLIENT_SP", "SSL.Client.S.DN.SP"},
    {"SSL_CLIENT_L", "SSL.Client.S.DN.L"},
    {"SSL_CLIENT_IDN", "SSL.Client.I.DN"},
    {"SSL_CLIENT_ICN", "SSL.Client.I.DN.CN"},
    {"SSL_CLIENT_IEMAIL", "SSL.Client.I.DN.Email"},
    {"SSL_CLIENT_IO", "SSL.Client.I.DN.O"},
    {"SSL_CLIENT_IOU", "SSL.Client.I.DN.OU"},
    {"SSL_CLIENT_IC", "SSL.Client.I.DN.C"},
    {"SSL_CLIENT_ISP", "SSL.Client.I.DN.SP"},
    {"SSL_CLIENT_IL", "SSL.Client.I.DN.L"},
    {"SSL_EXPORT", "SSL.Cipher.Export"},
    {"SSL_KEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SECKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"SSL_SSLEAY_VERSION", "SSL.Version.Library"},
    {"SSL_STRONG_CRYPTO", "SSL.Strong.Crypto"},
    {"SSL_SERVER_KEY_EXP", "SSL.Server.Key.Exp"},
    {"SSL_SERVER_KEY_ALGORITHM", "SSL.Server.Key.Algorithm"},
    {"SSL_SERVER_KEY_SIZE", "SSL.Server.Key.Size"},
    {"SSL_SERVER_SESSIONDIR", "SSL.Server.SessionDir"},
    {"SSL_SERVER_CERTIFICATELOGDIR", "SSL.Server.CertificateLogDir"},
    {"SSL_SERVER_CERTFILE", "SSL.Server.CertFile"},
    {"SSL_SERVER_KEYFILE", "SSL.Server.KeyFile"},
    {"SSL_SERVER_KEYFILETYPE", "SSL.Server.KeyFileType"},
    {"SSL_CLIENT_KEY_EXP", "SSL.Client.Key.Exp"},
    {"SSL_CLIENT_KEY_ALGORITHM", "SSL.Client.Key.Algorithm"},
    {"SSL_CLIENT_KEY_SIZE", "SSL.Client.Key.Size"},
    {nullptr, nullptr},
};

// Request headers, imported with the prefix "HTTP.": HTTP_HOST ends up at HTTP.Host, and
// HTTP_SOAPACTION one level deeper at HTTP.Soap.Action. As in CGIVars, the row of null pointers
// ends the loop in _import_vars, so new rows go above it.
CGI_VAR HTTPVars[] = {
    {"HTTP_ACCEPT", "Accept"},
    {"HTTP_ACCEPT_CHARSET", "AcceptCharset"},
    {"HTTP_ACCEPT_ENCODING", "AcceptEncoding"},
    {"HTTP_ACCEPT_LANGUAGE", "AcceptLanguage"},
    {"HTTP_COOKIE", "Cookie"},
    {"HTTP_HOST", "Host"},
    {"HTTP_USER_AGENT", "UserAgent"},
    {"HTTP_IF_MODIFIED_SINCE", "IfModifiedSince"},
    {"HTTP_REFERER", "Referer"},
    {"HTTP_VIA", "Via"},
    {"HTTP_SOAPACTION", "Soap.Action"},
    {nullptr, nullptr},
};

namespace {

// Becomes 1 only once every error type is registered. After a failure half way it is still 0, and
// the next cgi_init goes through the whole registration again.
int ExceptionsInit = 0;

// Imports one variable by asking the host's getenv; _import_vars uses it when there is no index to
// look in.
KELERR *_add_cgi_env_var(CGI *cgi, const char *env, const char *key) {
  char *value = nullptr;
  KELERR *err = cgiwrap_getenv(env, &value);
  if (err) return KERR_PASS(err);
  // An unset variable is not an error: the key is left alone, so a value the caller's tree already
  // has under that name survives. A variable set to the empty string is not null and goes on to be
  // stored.
  if (value == nullptr) return nullptr;
  // On success the tree keeps the buffer itself, so value must not be freed here; only when the
  // call fails does it still belong to this function.
  err = hdf_set_buf(cgi->hdf, key, value);
  if (err) {
    free(value);
    return KERR_PASS(err);
  }
  return nullptr;
}

// Every row of vars that the environment sets, in the order of the table.
// The process environment, or a host's list that the host indexes (a
// FastCGI request's parameters), is read through an index used for both
// tables (the values those cgiwrap_getenv would give); any other host's
// getenv callback is asked for each row.
KELERR *_import_vars(CGI *cgi, const CGI_VAR *vars, const char *prefix,
                     const kel::cgi_detail::EnvIndex *env) {
  // Table order decides between spellings of one value. With SSL_CIPHER set to A and HTTPS_CIPHER
  // set to B, both rows write CGI.SSL.Cipher, first A and then B, and B remains. Sorting the table
  // would change such results.
  for (const CGI_VAR *v = vars; v->env_name; v++) {
    KELERR *err = nullptr;
    if (!env) {
      // The Key is a temporary that lives until the end of the full expression, so its c_str() is
      // valid for the call but must not be kept in a pointer beyond it.
      err = _add_cgi_env_var(cgi, v->env_name, kel::cgi_detail::Key(prefix, v->hdf_name).c_str());
    } else if (const char *value = env->find(v->env_name)) {
      // The value belongs to the index, unlike the buffer from cgiwrap_getenv, so it is set with
      // hdf_set_value and not handed over with hdf_set_buf.
      err = hdf_set_value(cgi->hdf, kel::cgi_detail::Key(prefix, v->hdf_name).c_str(), value);
    }
    // The first failure ends the import; rows already stored stay in the tree.
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

// Fills the record's tree in a fixed order: server variables, request headers, cookies, then the
// query string. The query step reads CGI.QueryString, which the first import puts there, so it
// cannot move ahead of it. The first error stops the sequence, and cgi_init then discards the
// record.
KELERR *cgi_pre_parse(CGI *cgi) {
  // Declared at function level because env may point to it for both imports below.
  kel::cgi_detail::EnvIndex index;
  const kel::cgi_detail::EnvIndex *env = kel::cgi_detail::cgiwrap_env_index();
  // The raw entries are asked for only when the host has no index of its own to offer.
  char **entries = env ? nullptr : kel::cgi_detail::cgiwrap_env_entries();
  // If there are no entries or the index cannot be built, env stays null. That is no error:
  // _import_vars then asks getenv for each row, which is slower but gives the same values.
  if (entries && index.build(entries)) env = &index;
  KELERR *err = _import_vars(cgi, CGIVars, "CGI.", env);
  if (err) return KERR_PASS(err);
  err = _import_vars(cgi, HTTPVars, "HTTP.", env);
  if (err) return KERR_PASS(err);

  err = kel::cgi_detail::_parse_cookie(cgi);
  if (err) return KERR_PASS(err);

  char *query = nullptr;
  // With null as the default, a request without a query string leaves query null and skips the
  // parse. Otherwise the copy belongs to this function.
  err = hdf_get_copy(cgi->hdf, "CGI.QueryString", &query, nullptr);
  if (err) return KERR_PASS(err);
  if (query) {
    err = kel::cgi_detail::_parse_query(cgi, query);
    // Freed before the error is looked at, so that the failing path does not leak the copy.
    free(query);
    if (err) return KERR_PASS(err);
  }

  // A developer can hold the process long enough to attach a debugger by
  // giving the configured password in the query string.
  const char *pause = hdf_get_value(cgi->hdf, "Query.debug_pause", nullptr);
  const char *password = hdf_get_value(cgi->hdf, "Config.DebugPassword", nullptr);
  if (hdf_get_int_value(cgi->hdf, "Config.DebugEnabled", 0) && pause &&
      password && strcmp(pause, password) == 0) {
    sleep(20);
  }
  return nullptr;
}

// Registers the library's error types once per process. It runs before cgi_init allocates
// anything, so a failure here leaves nothing to clean up.
KELERR *_register_error_types() {
  if (ExceptionsInit) return nullptr;
  KELERR *err = kerr_init();
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIFinished, "CGIFinished");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIUploadCancelled, "CGIUploadCancelled");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIParseNotHandled, "CGIParseNotHandled");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIRequestTooLarge, "CGIRequestTooLarge");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIForbidden, "CGIForbidden");
  if (err) return KERR_PASS(err);
  ExceptionsInit = 1;
  return nullptr;
}

// Destructor for the entries of upload_paths. Each entry must be a path from malloc, because the
// string is freed after the file is deleted. The result of unlink is ignored, so a file that is
// already gone does not disturb the cleanup.
void _destroy_tmp_file(void *path) {
  unlink(static_cast<char *>(path));
  free(path);
}

// Gives fclose the void pointer signature that uListDestroyFunc calls for each entry.
void _close_file(void *fp) { fclose(static_cast<FILE *>(fp)); }

}  // namespace

// Builds a request record around hdf, or around a new tree when hdf is null. On success the record
// owns the tree, even one the caller made, and cgi_destroy will destroy it; after a failure the
// caller still owns the tree it passed.
KELERR *cgi_init(CGI **cgi, HDF *hdf) {
  // A request's warnings are capped, so that a body of refused pairs
  // cannot flood the server's error log; a process that serves several
  // requests starts each with the full allowance.
  ke_warn_reset(hdf ? hdf_get_int_value(hdf, "Config.MaxWarnings", KE_WARN_DEFAULT_LIMIT)
                    : KE_WARN_DEFAULT_LIMIT);
  KELERR *err = _register_error_types();
  if (err) return KERR_PASS(err);

  *cgi = nullptr;
  // The zeroed memory matters: cgi_destroy may run on a half-filled record, and it relies on null
  // members to know what was never set up.
  CGI *mycgi = static_cast<CGI *>(kel_calloc(1, sizeof(CGI)));
  if (mycgi == nullptr) {
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate space for CGI");
  }
  mycgi->time_start = ke_timef();
  mycgi->ignore_empty_form_vars = IgnoreEmptyFormVars ? 1 : 0;

  if (hdf) {
    mycgi->hdf = hdf;
  } else {
    // A failure here is not returned at once: the test below skips the parse, and the shared error
    // path releases the record.
    err = hdf_init(&mycgi->hdf);
  }
  if (err == nullptr) err = cgi_pre_parse(mycgi);
  if (err) {
    // The caller's tree goes back to the caller whatever failed, so that
    // it can always tell what it owns.
    if (hdf) mycgi->hdf = nullptr;
    // A tree made here is destroyed with the record, while a caller's tree has just been detached
    // and is passed over.
    cgi_destroy(&mycgi);
    return KERR_PASS(err);
  }
  // Runs last, when environment, cookies and query are all in the tree, and its outcome does not
  // affect the result of cgi_init.
  kel::cgi_detail::check_config_keys(mycgi->hdf);
  *cgi = mycgi;
  return nullptr;
}

// Releases the record and all it owns, including a tree that was passed to cgi_init, so pointers
// into that tree are dead afterwards. A null argument or an already destroyed record is a no-op,
// since the caller's pointer is set to null at the end.
void cgi_destroy(CGI **cgi) {
  if (cgi == nullptr || *cgi == nullptr) return;
  CGI *my = *cgi;
  if (my->hdf) hdf_destroy(&my->hdf);
  free(my->line_buf);
  // Handles are closed before the kept paths are deleted.
  if (my->upload_files) uListDestroyFunc(&my->upload_files, _close_file);
  // Deletes the files from disk as well as the list, so an application that wants to keep an
  // upload must copy or move it before this call.
  if (my->upload_paths) uListDestroyFunc(&my->upload_paths, _destroy_tmp_file);
  // Both helpers take the record itself, so they have to run before it is freed.
  kel::cgi_detail::free_parse_handlers(my);
  kel::cgi_detail::free_secrets(my);
  free(my);
  *cgi = nullptr;
  // The count of the request's warnings that were left out, if any.
  ke_warn_reset(KE_WARN_DEFAULT_LIMIT);
}
