// The callback worker: jobs of HTTPDownloadAsync, and of WEBResponse with a mode other than 1.
#pragma once

#include "transfer/jobs/job_start.h"

namespace quenlo {

// The thread routine of a callback job.
void RunCallbackJob(WorkerStart start);

}  // namespace quenlo
