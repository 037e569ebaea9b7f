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

}  // namespace kel_test
