#!/usr/bin/env bash
# What a CGI process maps for the library stays small: with the C++
# runtime linked in, libkel_cgi.so does not need libm (the runtime's two
# rounding calls come from libm's archive), and the functions of
# a GET page, _fini included, lie together in the section that
# cmake/hot_text.ld makes, where they are faulted in a few windows of
# pages instead of all over the text.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
lib="$bin/libkel_cgi.so"

needed="$(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
if ! grep -q libstdc++ <<<"$needed" && grep -q 'libm\.so' <<<"$needed"; then
  fail "libkel_cgi.so needs libm: $needed"
fi

# The section of each symbol, by the index the symbol table gives; both
# tables are read once.
sections="$(readelf -SW "$lib" | sed -n 's/^ *\[ *\([0-9]*\)\] \([^ ]*\) .*/\1 \2/p')"
functions="$(readelf -sW "$lib" | awk '$4 == "FUNC" {print $8, $7}')"
section_of() {
  local index
  index=$(awk -v name="$1" '$1 == name {print $2; exit}' <<<"$functions")
  awk -v i="$index" '$1 == i {print $2}' <<<"$sections"
}
for fn in cgiwrap_init_std hdf_init hdf_set_value cgi_init cgi_display cgi_output \
          cgi_html_ws_strip tpl_parse_file string_appendn cgi_destroy _fini; do
  where=$(section_of "$fn")
  [ "$where" = .text.hot.kel ] || fail "$fn is in '${where:-no section}', not with the GET page's code"
done
finish "libkel_cgi.so needs: $needed; the GET page's functions lie together"
