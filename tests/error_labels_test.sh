#!/usr/bin/env bash
# Every trace entry names the file it was made in. A source file of cgi/,
# tpl/ or util/ that raises or passes errors through the KERR_* macros
# defines KERR_SOURCE as its own path without the extension, before the
# first use; a header that used them inline would label its errors with
# the includer's name, so it is held to the same rule. A call that hands
# kerr_raisef, kerr_raise_errnof or kerr_passf a literal file name gives
# its own path, with or without the extension.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
cd "$src" || exit 1

perl -e '
  my $failures = 0;
  sub fail { print STDERR "FAIL: @_\n"; $failures++ }
  for my $path (@ARGV) {
    open my $fh, "<", $path or die "$path: $!";
    my $raw = do { local $/; <$fh> };
    (my $own = $path) =~ s/\.[^.\/]+$//;

    # Comments and literals blanked out, line breaks kept, so that a
    # comment naming a macro is no use and "*/*" opens no comment.
    (my $code = $raw) =~ s{("(?:[^"\\\n]|\\.)*")|(\x27(?:[^\x27\\\n]|\\.)*\x27)|(/\*.*?\*/)|(//[^\n]*)}{
      defined $1 ? q("") : defined $2 ? q(\x27\x27) : defined $3 ? ($3 =~ tr/\n//dcr) : ""
    }gse;
    my @raw = split /\n/, $raw, -1;
    my @code = split /\n/, $code, -1;

    my ($define_line, $label, $first_use);
    my $in_define = 0;
    for my $i (0 .. $#code) {
      my $line = $code[$i];
      my $directive = $in_define || $line =~ /^\s*#\s*define\b/;
      $in_define = $directive && $line =~ /\\$/;
      if ($raw[$i] =~ /^\s*#\s*define\s+KERR_SOURCE\b(.*)/) {
        my $rest = $1;
        fail("$path:" . ($i + 1) . ": KERR_SOURCE defined twice") if defined $define_line;
        $define_line = $i + 1;
        $label = $rest =~ /^\s*"([^"]*)"\s*$/ ? $1 : "(not a string literal)";
        next;
      }
      next if $directive;
      $first_use //= $i + 1 if $line =~ /\b(KERR_RAISE|KERR_RAISE_ERRNO|KERR_PASS|KERR_SOURCE)\b/;
    }
    for my $i (0 .. $#raw) {
      while ($raw[$i] =~ /\bkerr_(?:raisef|raise_errnof|passf)\s*\(\s*[^,()]+,\s*"([^"]*)"/g) {
        fail("$path:" . ($i + 1) . ": labelled \"$1\", not \"$own\"") unless $1 eq $own || $1 eq $path;
      }
    }
    if (defined $label && $label ne $own) {
      fail("$path:$define_line: KERR_SOURCE is \"$label\", not \"$own\"");
    }
    if (defined $first_use && (!defined $define_line || $define_line > $first_use)) {
      fail("$path:$first_use: uses KERR_* before it defines KERR_SOURCE \"$own\"");
    }
  }
  print scalar(@ARGV), " files checked\n" unless $failures;
  exit($failures ? 1 : 0);
' $(find cgi tpl util -type f \( -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) | sort)
