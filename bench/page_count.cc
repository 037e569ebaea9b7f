// One part of the whole GET page (bench/page_parts.h) once, for an
// instruction counter: page_instructions.sh runs `page_count PART` under
// callgrind, collecting inside part_once only. PART is tree, paths,
// render or strip.
#include <cstdio>
#include <cstring>

#include "page_parts.h"

namespace {

enum class Part { Tree, Paths, Render, Strip };

struct Job {
  Part part;
  TPLPARSE *tpl;
  STRING *out;
};

}  // namespace

extern "C" __attribute__((noinline)) KELERR *part_once(Job *job) {
  switch (job->part) {
    case Part::Tree:
    case Part::Paths: {
      HDF *hdf = nullptr;
      KELERR *err = hdf_init(&hdf);
      if (!err) err = job->part == Part::Tree ? kel_bench::page_tree(hdf) : kel_bench::page_tree_paths(hdf);
      hdf_destroy(&hdf);
      return err;
    }
    case Part::Render: return tpl_render(job->tpl, job->out, kel_bench::append_text);
    case Part::Strip: cgi_html_ws_strip(job->out, 1); return nullptr;
  }
  return nullptr;
}

int main(int argc, char **argv) {
  const char *names[] = {"tree", "paths", "render", "strip"};
  int which = -1;
  for (int i = 0; argc == 2 && i < 4; i++)
    if (strcmp(argv[1], names[i]) == 0) which = i;
  if (which < 0) {
    fprintf(stderr, "usage: %s tree|paths|render|strip\n", argv[0]);
    return 2;
  }
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  STRING out;
  // A first page warms the heap and the engine's buffers, as a server
  // process has them warm; the stripper gets the rendered page.
  kel_bench::render_page(&hdf, &tpl, &out);
  Part part = static_cast<Part>(which);
  if (part != Part::Strip) {
    string_clear(&out);
    string_init(&out);
  }
  if (part == Part::Tree || part == Part::Paths) {
    HDF *warm = nullptr;
    kel_bench::die_on(hdf_init(&warm));
    kel_bench::die_on(part == Part::Tree ? kel_bench::page_tree(warm) : kel_bench::page_tree_paths(warm));
    hdf_destroy(&warm);
  }
  Job job{part, tpl, &out};
  kel_bench::die_on(part_once(&job));
  printf("%d bytes\n", out.len);
  string_clear(&out);
  tpl_destroy(&tpl);
  hdf_destroy(&hdf);
  return 0;
}
