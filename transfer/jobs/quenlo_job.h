// The worker of QuenloDownloadAsync: reports through the caller's QuenloCallbacks, with 64-bit
// sizes, the reply's fields once, and no part of a body left at the local file after a failure.
#pragma once

#include "transfer/common/reply_fields.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_start.h"

namespace quenlo {

// The thread routine of a job of QuenloDownloadAsync (its WorkerStart has settings).
void RunQuenloJob(WorkerStart start);

// The reply's fields as the caller's struct holds them; texts that do not fit are left empty.
void FillReply(const ReplyFields& fields, QuenloReply& reply);

}  // namespace quenlo
