/* What every public header needs: KEL_API marks a declaration that the
 * library exports (it is built with hidden visibility, so anything without
 * the mark stays inside it), and KELERR, the error type most calls return,
 * declared here once so that a C compiler sees a single typedef. */
#ifndef KEL_UTIL_KEL_API_H
#define KEL_UTIL_KEL_API_H

#if defined(__GNUC__) || defined(__clang__)
#define KEL_API __attribute__((visibility("default")))
#else
#define KEL_API
#endif

typedef struct kel_error KELERR;

#endif
