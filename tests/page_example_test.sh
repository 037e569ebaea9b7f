#!/usr/bin/env bash
# page.cgi renders examples/templates/page.tpl, which includes a header and
# a footer, with hostile query values: each comes out escaped for its place
# (text, attribute, URL query, script string), and the loop and its else
# part run as documented.
set -uo pipefail

src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"

# page QUERY_STRING: the page without its time footer.
page() {
  (cd "$src/examples" && env -i REQUEST_METHOD=GET SCRIPT_NAME=/page.cgi QUERY_STRING="$1" \
    "$bin/examples/page.cgi") | grep -v '^<!-- [0-9.]*:[01] -->$'
}

out=$(page 'q=%3C%2Fscript%3E%3Cb%20x%3D%22%27%3E&z=1')
want_lines=(
  '<title>Your query</title>'
  '<input name="q" value="&lt;/script&gt;&lt;b x=&quot;&#39;&gt;">'
  '<p>You searched for <b>&lt;/script&gt;&lt;b x=&quot;&#39;&gt;</b>.'
  '<a href="https://example.com/search?q=%3C/script%3E%3Cb+x%3D%22%27%3E">Search elsewhere</a></p>'
  '<li>q = &lt;/script&gt;&lt;b x=&quot;&#39;&gt;</li>'
  '<li>z = 1 (the last one)</li>'
  '<script>var query = "\x3C\x2Fscript\x3E\x3Cb x\x3D\x22\x27\x3E";</script>'
)
for line in "${want_lines[@]}"; do
  grep -qxF -- "$line" <<<"$(sed 's/^ *//' <<<"$out")" || fail "missing line: $line"
done
[ "$(grep -c '<script>' <<<"$out")" -eq 1 ] || fail "a value opened a script"

out=$(page '')
grep -qF '<li>No query values.</li>' <<<"$out" || fail "the else part of the loop did not run"
grep -qF 'You searched' <<<"$out" && fail "the condition held without a query"

[ $failures -eq 0 ] || echo "$out" >&2
finish "page example: ok"
