// The library's calls reaching up into a job: the layering check must refuse it.
#pragma once

#include "server/job/update_job.h"
