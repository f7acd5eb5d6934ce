// The window worker: jobs of HTTPDownloadAsync1, and of WEBResponse with mode 1.
#pragma once

#include "transfer/jobs/job_start.h"

namespace quenlo {

// The thread routine of a window job.
void RunWindowJob(WorkerStart start);

}  // namespace quenlo
