// An include of the library written from transfer/ instead of the project root: the layering
// check must refuse it.
#include "common/file.h"
