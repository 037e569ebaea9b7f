// Internal to the libraries: the escapes of util/kels.h in a form that
// appends to a std::string, for the template engine, which escapes every
// inserted value into one reused buffer instead of allocating per value.
// Not installed; the rules are those of the C functions, defined once in
// util/kels.cc. These may throw std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace kel_util {

// The rules of kels_html_escape, kels_url_escape (no extra characters) and
// kels_js_escape, appended to out.
void html_escape_append(std::string &out, std::string_view text);
void url_escape_append(std::string &out, std::string_view text);
void js_escape_append(std::string &out, std::string_view text);

// The HTML escape with also the bytes that end an unquoted attribute value
// or that browsers treat as faults there (tab, LF, FF, CR, space, "=" and
// "`"), as character references.
void unquoted_escape_append(std::string &out, std::string_view text);

// The text of a JSON string (RFC 8259, section 7) that is also safe in an
// HTML page or a script: quote, backslash and control bytes, and also
// < > & ' U+2028 U+2029, as \u escapes. Other bytes are kept.
void json_escape_append(std::string &out, std::string_view text);

// False when the HTML escape leaves text as it is.
bool html_escape_needed(std::string_view text);

// The same escapes written into dst, for a writer that escapes a short
// value straight into its output: dst has room for escape_room(size)
// bytes, size being text.size(). Each returns the bytes written; the
// bytes of dst past them up to that room may be overwritten too.
constexpr size_t escape_room(size_t size) { return 6 * size + 8; }
using EscapeWriter = size_t (*)(char *dst, std::string_view text);
size_t html_escape_into(char *dst, std::string_view text);
size_t unquoted_escape_into(char *dst, std::string_view text);
size_t url_escape_into(char *dst, std::string_view text);
size_t js_escape_into(char *dst, std::string_view text);
size_t json_escape_into(char *dst, std::string_view text);

// The check of kels_url_validate: false for a URL that it replaces by "#".
bool url_scheme_allowed(std::string_view url);

// Writes text to standard error with control bytes and backslash written
// as escapes (\n, \r, \t, \xHH, \\), so a log line stays one line.
void write_escaped_stderr(std::string_view text);

}  // namespace kel_util
