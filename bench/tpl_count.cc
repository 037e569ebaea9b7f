// Builds the 1,000-row page of bench/tpl_page.h once
// (tpl_count engine|hand|tight) for an instruction counter: tpl_ratio.sh
// runs it under callgrind, collecting inside build_once only.
#include <cstdio>
#include <cstring>

#include "tpl_page.h"

namespace {

enum class Way { Engine, Hand, Tight };

struct Job {
  Way way;
  HDF *hdf;
  TPLPARSE *tpl;
  STRING *out;
};

}  // namespace

extern "C" __attribute__((noinline)) KELERR *build_once(Job *job) {
  switch (job->way) {
    case Way::Engine: return tpl_render(job->tpl, job->out, kel_bench::append_piece);
    case Way::Hand: return kel_bench::hand_page(job->hdf, job->out);
    case Way::Tight: return kel_bench::tight_page(job->hdf, job->out);
  }
  return nullptr;
}

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "engine") && strcmp(argv[1], "hand") && strcmp(argv[1], "tight"))) {
    fprintf(stderr, "usage: %s engine|hand|tight\n", argv[0]);
    return 2;
  }
  Way way = strcmp(argv[1], "engine") == 0 ? Way::Engine
            : strcmp(argv[1], "hand") == 0 ? Way::Hand
                                           : Way::Tight;
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (!err) {
    kel_bench::fill_rows(hdf, 1000);
    err = kel_bench::rows_template(hdf, &tpl);
  }
  STRING out;
  string_init(&out);
  // A first page warms what a server process would have warm: the heap
  // and the engine's buffers are not part of the count.
  for (int i = 0; i < 2 && !err; i++) {
    string_clear(&out);
    Job job{way, hdf, tpl, &out};
    err = i == 0 ? tpl_render(tpl, &out, kel_bench::append_piece) : build_once(&job);
  }
  if (!err) printf("%d bytes\n", out.len);
  string_clear(&out);
  tpl_destroy(&tpl);
  hdf_destroy(&hdf);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
