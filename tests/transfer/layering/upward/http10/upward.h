// A header of an engine that reaches up into jobs/: the layering check must refuse it.
#pragma once

#include "transfer/jobs/job_table.h"
