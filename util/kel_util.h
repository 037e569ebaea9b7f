/* The utility layer in one include. */
#ifndef KEL_UTIL_H
#define KEL_UTIL_H

#include "kel_api.h"
#include "kalloc.h"
#include "kstring.h"
#include "kerr.h"
#include "ulist.h"
#include "kels.h"
#include "ktime.h"
#include "hdf.h"

#endif
