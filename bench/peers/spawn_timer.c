/* The process timer of the peer comparison (run.py): starts programs
 * with posix_spawn and times each from just before its start to its exit
 * with clock_gettime, taking its CPU time and peak memory from wait4. It
 * stands in for shell, time(1) and timeout(1) wrappers, whose own start
 * would be counted in every run and squeeze the ratios of short runs.
 *
 *   spawn_timer [-n ROUNDS] [-i FILE] [-o FILE] [-p] [-t SECONDS]
 *               -- [NAME=VALUE...] PROGRAM ARG... [-- [NAME=VALUE...] PROGRAM ...]
 *
 * Every command runs once per round; round r starts with command r modulo
 * the number of commands, so that no program always runs first or after
 * the same neighbour. Standard input is FILE (-i) or, with -p, a pipe fed
 * by cat(1) from FILE (the feeding cat is waited for and timed as well);
 * standard output goes to FILE (-o), truncated before each run and
 * outside its time. NAME=VALUE words before a program are added to its
 * environment. A run that takes longer than -t seconds is killed.
 *
 * One line per run on standard output:
 *   COMMAND SECONDS USER_SECONDS SYSTEM_SECONDS PEAK_KIB STATUS
 * STATUS is the exit status, 128 + the signal, or "timeout". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command {
  char **argv;
  char **envp;
};

static volatile sig_atomic_t expired;

static void on_alarm(int sig) {
  (void)sig;
  expired = 1;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double tv_seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6; }

static void usage(void) {
  fprintf(stderr,
          "usage: spawn_timer [-n ROUNDS] [-i FILE] [-o FILE] [-p] [-t SECONDS] -- "
          "[NAME=VALUE...] PROGRAM ARG... [-- ...]\n");
  exit(2);
}

/* The environment of a command: the timer's own, then its NAME=VALUE
 * words, a word replacing a variable of the same name. */
static char **command_env(char **words, int count) {
  size_t n = 0;
  while (environ[n]) n++;
  char **env = calloc(n + (size_t)count + 1, sizeof *env);
  if (!env) exit(1);
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    int replaced = 0;
    for (int w = 0; w < count && !replaced; w++) {
      size_t len = (size_t)(strchr(words[w], '=') - words[w]) + 1;
      replaced = strncmp(environ[i], words[w], len) == 0;
    }
    if (!replaced) env[k++] = environ[i];
  }
  for (int w = 0; w < count; w++) env[k++] = words[w];
  env[k] = NULL;
  return env;
}

int main(int argc, char **argv) {
  long rounds = 1;
  double limit = 0;
  const char *in = NULL, *out = NULL;
  int pipe_in = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "-p") == 0) {
      pipe_in = 1;
    } else if (i + 1 < argc && strcmp(argv[i], "-n") == 0) {
      rounds = atol(argv[++i]);
    } else if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
      limit = atof(argv[++i]);
    } else if (i + 1 < argc && strcmp(argv[i], "-i") == 0) {
      in = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "-o") == 0) {
      out = argv[++i];
    } else {
      usage();
    }
  }
  if (i >= argc || rounds < 1 || (pipe_in && !in)) usage();

  /* Commands: split at "--", leading NAME=VALUE words taken apart. */
  struct command cmds[64];
  int ncmds = 0;
  while (i < argc) {
    argv[i++] = NULL; /* the "--" ends the previous command's argv */
    int start = i;
    while (i < argc && strchr(argv[i], '=') && argv[i][0] != '/' && argv[i][0] != '=') i++;
    if (i >= argc || strcmp(argv[i], "--") == 0 || ncmds == 64) usage();
    cmds[ncmds].envp = command_env(argv + start, i - start);
    cmds[ncmds].argv = argv + i;
    ncmds++;
    while (i < argc && strcmp(argv[i], "--") != 0) i++;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm; /* no SA_RESTART: wait4 returns on expiry */
  sigaction(SIGALRM, &sa, NULL);
  char *cat_argv[] = {"cat", NULL};

  for (long r = 0; r < rounds; r++) {
    for (int k = 0; k < ncmds; k++) {
      int c = (int)((r + k) % ncmds);
      int in_fd = in ? open(in, O_RDONLY | O_CLOEXEC) : -1;
      int out_fd = out ? open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
      if ((in && in_fd < 0) || (out && out_fd < 0)) {
        perror(in_fd < 0 ? in : out);
        return 1;
      }
      int pfd[2] = {-1, -1};
      if (pipe_in && pipe2(pfd, O_CLOEXEC) != 0) {
        perror("pipe");
        return 1;
      }
      posix_spawn_file_actions_t fa, cat_fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_init(&cat_fa);
      if (pipe_in) {
        posix_spawn_file_actions_adddup2(&cat_fa, in_fd, 0);
        posix_spawn_file_actions_adddup2(&cat_fa, pfd[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pfd[0], 0);
      } else if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
      }
      if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);

      pid_t feeder = 0, pid = 0;
      expired = 0;
      if (limit > 0) {
        struct itimerval it = {{0, 0}, {(time_t)limit, (suseconds_t)((limit - (time_t)limit) * 1e6)}};
        setitimer(ITIMER_REAL, &it, NULL);
      }
      double t0 = now();
      int failed = pipe_in && posix_spawnp(&feeder, "cat", &cat_fa, NULL, cat_argv, cmds[c].envp);
      if (!failed) failed = posix_spawnp(&pid, cmds[c].argv[0], &fa, NULL, cmds[c].argv, cmds[c].envp);
      if (pipe_in) {
        close(pfd[0]);
        close(pfd[1]);
      }
      int status = 0, timed_out = 0;
      struct rusage ru;
      memset(&ru, 0, sizeof ru);
      int left = (pid > 0) + (feeder > 0);
      while (left > 0) {
        int st;
        struct rusage r1;
        pid_t got = wait4(-1, &st, 0, &r1);
        if (got < 0 && errno == EINTR && expired) {
          timed_out = 1;
          if (pid > 0) kill(pid, SIGKILL);
          if (feeder > 0) kill(feeder, SIGKILL);
          continue;
        }
        if (got < 0) break;
        left--;
        if (got == pid) {
          status = st;
          ru = r1;
        } else if (got == feeder && st && !status) {
          status = st;
        }
      }
      double t1 = now();
      if (limit > 0) {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, NULL);
      }
      posix_spawn_file_actions_destroy(&fa);
      posix_spawn_file_actions_destroy(&cat_fa);
      if (in_fd >= 0) close(in_fd);
      if (out_fd >= 0) close(out_fd);
      if (failed) {
        fprintf(stderr, "spawn_timer: %s: %s\n", cmds[c].argv[0], strerror(failed));
        return 1;
      }
      char code[16];
      if (timed_out)
        strcpy(code, "timeout");
      else
        snprintf(code, sizeof code, "%d",
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      printf("%d %.9f %.6f %.6f %ld %s\n", c, t1 - t0, tv_seconds(ru.ru_utime), tv_seconds(ru.ru_stime),
             ru.ru_maxrss, code);
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
