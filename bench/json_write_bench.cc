// Throughput of the JSON writer: a document of records built call by call,
// the same document written back from the tree by cgi_json_hdf (typed, as
// a JSON body leaves it), and the HTML-safe writer of the template
// function on long strings. Reading JSON bodies is measured against the
// peers in bench/peers.
#include <benchmark/benchmark.h>

#include <string>

#include "cgi/cgi.h"
#include "cgi/json.h"
#include "stats.h"

namespace {

using kel_bench::fastest;

const char kName[] = "Gr\xc3\xbc\xc3\x9f" "e \"quoted\" and a line\nbreak in a longer run of plain text";

// Writes records until the output holds about target bytes: each an
// object with an id, a name with escapes and UTF-8, a score, a flag and a
// short array of tags. Returns null or the first error.
KELERR *write_records(CGI_JSON *w, STRING *out, size_t target) {
  KELERR *err = cgi_json_array_begin(w);
  for (long long i = 0; !err && static_cast<size_t>(out->len) < target; i++) {
    err = cgi_json_object_begin(w);
    if (!err) err = cgi_json_member(w, "id");
    if (!err) err = cgi_json_int(w, i);
    if (!err) err = cgi_json_member(w, "name");
    if (!err) err = cgi_json_string(w, kName);
    if (!err) err = cgi_json_member(w, "score");
    if (!err) err = cgi_json_double(w, static_cast<double>(i) * 0.25);
    if (!err) err = cgi_json_member(w, "ok");
    if (!err) err = cgi_json_bool(w, static_cast<int>(i & 1));
    if (!err) err = cgi_json_member(w, "tags");
    if (!err) err = cgi_json_array_begin(w);
    if (!err) err = cgi_json_string(w, "alpha");
    if (!err) err = cgi_json_string(w, "beta");
    if (!err) err = cgi_json_array_end(w);
    if (!err) err = cgi_json_object_end(w);
  }
  if (!err) err = cgi_json_array_end(w);
  if (!err) err = cgi_json_finish(w);
  return err;
}

bool failed(benchmark::State &state, KELERR *err) {
  if (!err) return false;
  kerr_log_error(err);
  kerr_ignore(&err);
  state.SkipWithError("the writer failed");
  return true;
}

void BM_JsonWriteCalls(benchmark::State &state) {
  const size_t target = static_cast<size_t>(state.range(0));
  STRING out;
  string_init(&out);
  for (auto _ : state) {
    out.len = 0;
    CGI_JSON *w = nullptr;
    KELERR *err = cgi_json_init(&w, &out, 0);
    if (!err) err = write_records(w, &out, target);
    cgi_json_destroy(&w);
    if (failed(state, err)) break;
    benchmark::DoNotOptimize(out.buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.len);
  string_clear(&out);
}
BENCHMARK(BM_JsonWriteCalls)->Arg(1 << 20)->Arg(16 << 20)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// The records in a tree the program built, typed by a tree of types
// beside it ("Types"), which the writer reads node by node with them.
void BM_JsonWriteTree(benchmark::State &state) {
  const size_t target = static_cast<size_t>(state.range(0));
  HDF *hdf = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (!err) err = hdf_set_value(hdf, "Types", "array");
  for (int i = 0, bytes = 0; !err && static_cast<size_t>(bytes) < target; i++) {
    const std::string n = std::to_string(i), at = "JSON." + n, type = "Types." + n;
    err = hdf_set_value(hdf, type.c_str(), "object");
    if (!err) err = hdf_set_value(hdf, (at + ".id").c_str(), n.c_str());
    if (!err) err = hdf_set_value(hdf, (type + ".id").c_str(), "number");
    if (!err) err = hdf_set_value(hdf, (at + ".name").c_str(), kName);
    if (!err) err = hdf_set_value(hdf, (at + ".score").c_str(), "12.25");
    if (!err) err = hdf_set_value(hdf, (type + ".score").c_str(), "number");
    if (!err) err = hdf_set_value(hdf, (at + ".ok").c_str(), i & 1 ? "true" : "false");
    if (!err) err = hdf_set_value(hdf, (type + ".ok").c_str(), "boolean");
    if (!err) err = hdf_set_value(hdf, (at + ".tags.0").c_str(), "alpha");
    if (!err) err = hdf_set_value(hdf, (at + ".tags.1").c_str(), "beta");
    if (!err) err = hdf_set_value(hdf, (type + ".tags").c_str(), "array");
    bytes += 110;
  }
  if (failed(state, err)) {
    hdf_destroy(&hdf);
    return;
  }
  STRING out;
  string_init(&out);
  for (auto _ : state) {
    out.len = 0;
    CGI_JSON *w = nullptr;
    err = cgi_json_init(&w, &out, 0);
    if (!err) err = cgi_json_hdf(w, hdf_get_obj(hdf, "JSON"), hdf_get_obj(hdf, "Types"));
    if (!err) err = cgi_json_finish(w);
    cgi_json_destroy(&w);
    if (failed(state, err)) break;
    benchmark::DoNotOptimize(out.buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.len);
  string_clear(&out);
  hdf_destroy(&hdf);
}
BENCHMARK(BM_JsonWriteTree)->Arg(1 << 20)->Arg(16 << 20)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

// One long string of mostly plain text with markup now and then, through
// the HTML-safe writer (what the template function does per value).
void BM_JsonWriteLongString(benchmark::State &state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "Plain words of a message, then <b>markup</b> & \xc3\xa9 once. ";
  STRING out;
  string_init(&out);
  for (auto _ : state) {
    out.len = 0;
    CGI_JSON *w = nullptr;
    KELERR *err = cgi_json_init(&w, &out, CGI_JSON_HTML_SAFE);
    if (!err) err = cgi_json_stringn(w, text.data(), text.size());
    cgi_json_destroy(&w);
    if (failed(state, err)) break;
    benchmark::DoNotOptimize(out.buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  string_clear(&out);
}
BENCHMARK(BM_JsonWriteLongString)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

}  // namespace
