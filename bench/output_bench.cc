// Throughput of the response path: the whitespace stripper, text to HTML,
// tag stripping, and cgi_output with gzip against a bare zlib deflate of
// the same bytes. Template rendering has bench/tpl_bench.cc.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "cgi/html.h"
#include "stats.h"

namespace {

using kel_bench::fastest;

// A report page as a site generator writes it: indented markup, tables of
// links, paragraphs with irregular spacing, blank lines, and now and then a
// pre or textarea block that the stripper has to leave alone.
std::string make_page(size_t target) {
  std::string s =
      "<!DOCTYPE html>\n<html>\n  <head>\n    <title>Monthly report</title>\n"
      "    <style>\n      td { padding: 2px; }\n    </style>\n  </head>\n"
      "  <body>\n";
  for (int i = 0; s.size() < target; i++) {
    std::string n = std::to_string(i);
    s += "    <div class=\"section\" id=\"s" + n + "\">\n      <h2>Section " + n +
         "</h2>\n\n      <p>\n        Lorem ipsum dolor sit amet,   consectetur "
         "adipiscing elit.   \n        Sed do eiusmod tempor    incididunt ut "
         "labore et dolore magna aliqua.\n      </p>\n\n      <table>\n";
    for (int r = 0; r < 5; r++) {
      std::string id = std::to_string(i * 5 + r);
      s += "        <tr>\n          <td>" + id +
           "</td>\n          <td><a href=\"/item?id=" + id +
           "&amp;view=full\">Item " + id +
           "</a></td>\n          <td>  12.50  </td>\n        </tr>\n";
    }
    s += "      </table>\n";
    if (i % 10 == 0)
      s += "<pre>\n  int main() {\n      return   0;\n  }\n\n</pre>\n";
    if (i % 25 == 0)
      s += "      <textarea name=\"note\">\n  keep   this\n\n</textarea>\n";
    s += "    </div>\n\n\n";
  }
  s += "  </body>\n</html>\n";
  return s;
}

// Mixed prose as users type it into a form: sentences, line breaks, blank
// lines between paragraphs, URLs, www. addresses and e-mail addresses.
std::string make_prose(size_t target) {
  std::string s;
  const char *words[] = {"the", "report", "shows", "that", "sales", "grew", "by",
                         "twelve", "percent", "in", "March", "and", "April"};
  for (int i = 0; s.size() < target; i++) {
    for (int w = 0; w < 12; w++) {
      s += words[(i + w) % 13];
      s += ' ';
    }
    switch (i % 6) {
      case 0: s += "see http://example.com/reports/" + std::to_string(i) + ". "; break;
      case 1: s += "mail jane.doe" + std::to_string(i) + "@mail.example.org today, "; break;
      case 2: s += "or www.site-" + std::to_string(i) + ".net/path?a=1&b=2 "; break;
      case 3: s += "(costs < 5 & > 2) "; break;
      default: break;
    }
    s += i % 4 == 3 ? ".\n\n" : ".\n";
  }
  return s;
}

STRING make_string(const std::string &text) {
  STRING s;
  string_init(&s);
  string_appendn(&s, text.data(), static_cast<int>(text.size()));
  return s;
}

void BM_WsStrip(benchmark::State &state) {
  const std::string page = make_page(static_cast<size_t>(state.range(0)));
  STRING s = make_string(page);
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(s.buf, page.data(), page.size() + 1);
    s.len = static_cast<int>(page.size());
    state.ResumeTiming();
    cgi_html_ws_strip(&s, 1);
    benchmark::DoNotOptimize(s.buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page.size());
  state.counters["out_ratio"] = static_cast<double>(s.len) / page.size();
  string_clear(&s);
}
BENCHMARK(BM_WsStrip)->Arg(1 << 20)->Arg(10 << 20)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// Converts text once per iteration and counts its bytes.
void convert_text_html_loop(benchmark::State &state, const std::string &text) {
  for (auto _ : state) {
    char *out = nullptr;
    KELERR *err = convert_text_html_alloc(text.c_str(), static_cast<int>(text.size()), &out);
    if (err) {
      kerr_log_error(err);
      kerr_ignore(&err);
      state.SkipWithError("conversion failed");
      break;
    }
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// Argument 0: mixed prose; 1: a link in every other word, which keeps the
// link search and the writer busy (work linear in the text either way).
void BM_TextHtml(benchmark::State &state) {
  std::string prose;
  if (state.range(0) == 0) {
    prose = make_prose(1 << 20);
  } else {
    while (prose.size() < (1 << 20)) prose += "see http://a.example/x or b@c.example ";
  }
  convert_text_html_loop(state, prose);
}
BENCHMARK(BM_TextHtml)->Arg(0)->Arg(1)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// One run without blanks holding many addresses, 400 KB and 1 MB of it:
// the time per byte must stay the same at both sizes (linear work).
// Argument 1: 0 "a@b.c" repeated; 1 "a@www.b.cc," repeated, where every
// address also holds the start of a URL that runs to the end of the text.
void BM_TextHtmlOneRun(benchmark::State &state) {
  const char *unit = state.range(1) == 0 ? "a@b.c" : "a@www.b.cc,";
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
  convert_text_html_loop(state, text);
}
BENCHMARK(BM_TextHtmlOneRun)
    ->Args({400 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({400 << 10, 1})
    ->Args({1 << 20, 1})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

void BM_HtmlStrip(benchmark::State &state) {
  const std::string page = make_page(1 << 20);
  for (auto _ : state) {
    char *out = nullptr;
    KELERR *err = html_strip_alloc(page.c_str(), static_cast<int>(page.size()), &out);
    if (err) {
      kerr_ignore(&err);
      state.SkipWithError("strip failed");
      break;
    }
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page.size());
}
BENCHMARK(BM_HtmlStrip)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// Discarding gateway for cgi_output: formatted and raw writes only count.
long long g_written = 0;
int discard_writef(void *, const char *fmt, va_list ap) {
  char buf[256];
  g_written += vsnprintf(buf, sizeof buf, fmt, ap);
  return 0;
}
int discard_write(void *, const char *, int len) {
  g_written += len;
  return len;
}

// A 100 KB page that the stripper leaves as it is, so every iteration of
// cgi_output compresses the same bytes as the bare deflate below.
std::string stripped_page_100k() {
  STRING s = make_string(make_page(100 * 1024));
  cgi_html_ws_strip(&s, 1);
  std::string page(s.buf, s.len);
  string_clear(&s);
  return page;
}

// Argument: the strip level (0 switches the stripper off, leaving the
// header block, CRC-32, work buffer and gzip frame as the only work beside
// deflate).
void BM_CgiOutputGzip100K(benchmark::State &state) {
  const std::string page = stripped_page_100k();
  CGI *cgi = nullptr;
  cgiwrap_init_emu(nullptr, nullptr, discard_writef, discard_write, nullptr, nullptr,
                   nullptr);
  cgi_init(&cgi, nullptr);
  hdf_set_value(cgi->hdf, "Config.CompressionEnabled", "1");
  hdf_set_value(cgi->hdf, "Config.TimeFooter", "0");
  hdf_set_int_value(cgi->hdf, "Config.WhiteSpaceStrip", static_cast<int>(state.range(0)));
  hdf_set_value(cgi->hdf, "HTTP.AcceptEncoding", "gzip");
  hdf_set_value(cgi->hdf, "HTTP.UserAgent", "Mozilla/5.0 (X11)");
  STRING s = make_string(page);
  g_written = 0;
  for (auto _ : state) {
    KELERR *err = cgi_output(cgi, &s);
    if (err) {
      kerr_ignore(&err);
      state.SkipWithError("cgi_output failed");
      break;
    }
  }
  if (s.len != static_cast<int>(page.size())) state.SkipWithError("page changed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page.size());
  state.counters["out_bytes"] =
      static_cast<double>(g_written) / static_cast<double>(state.iterations());
  string_clear(&s);
  cgi_destroy(&cgi);
}
BENCHMARK(BM_CgiOutputGzip100K)->Arg(1)->Arg(0)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

// zlib alone on the same bytes: raw deflate, and with the CRC-32 that a
// gzip member needs (argument 1).
void BM_BareDeflate100K(benchmark::State &state) {
  const std::string page = stripped_page_100k();
  const bool with_crc = state.range(0) != 0;
  std::string out(compressBound(page.size()), '\0');
  uLong total = 0;
  for (auto _ : state) {
    if (with_crc) {
      uLong crc = crc32(0L, Z_NULL, 0);
      benchmark::DoNotOptimize(
          crc = crc32(crc, reinterpret_cast<const Bytef *>(page.data()), page.size()));
    }
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(page.data()));
    z.avail_in = static_cast<uInt>(page.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    total = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page.size());
  state.counters["out_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_BareDeflate100K)->Arg(0)->Arg(1)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

}  // namespace
