/*
 * Turns an error into plain strings by letting the library print it into a STRING, copying the
 * text out and freeing the buffer; the error itself stays with the caller.
 */
#include "support/errors.h"

namespace kel_test {

std::string error_message(const KELERR *err) {
  if (err == nullptr) return "";
  STRING s;
  string_init(&s);
  kerr_error_string(err, &s);
  std::string text = s.buf ? s.buf : "";
  string_clear(&s);
  return text;
}

std::vector<std::string> error_frames(const KELERR *err) {
  std::vector<std::string> frames;
  if (err == nullptr) return frames;
  STRING s;
  string_init(&s);
  kerr_error_traceback(err, &s);
  std::string trace = s.buf ? s.buf : "";
  string_clear(&s);
  // Lines of the form:   File "cgi/cgi_body", line 12, in cgi_parse
  size_t pos = 0;
  while ((pos = trace.find("  File \"", pos)) != std::string::npos) {
    // The name begins eight characters on, past the marker; the example gives
    // cgi/cgi_body:cgi_parse, without the line number.
    size_t file = pos + 8;
    size_t file_end = trace.find('"', file);
    size_t func = trace.find(", in ", file_end) + 5;
    size_t func_end = trace.find('\n', func);
    frames.push_back(trace.substr(file, file_end - file) + ":" + trace.substr(func, func_end - func));
    pos = func_end;
  }
  return frames;
}

}  // namespace kel_test
