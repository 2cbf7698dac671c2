// An export into a pipe that someone else reads, for commands built on
// export (play).
#pragma once

#include <functional>
#include <string>

#include "export/export_plan.h"
#include "progress.h"

namespace quodex::cli {

struct PipeReader {
  int fd = -1;       // the pipe's end the container is written to
  std::string name;  // how messages call it
};

// Plans the request (its output "-"); once the plan stands, start gives the
// pipe, and the container is written into it. Gives export's exit code:
// 141 when the reader closed the pipe early. Throws as export does.
int ExportIntoPipe(const StoreSession& session, const ExportRequest& request, ProgressMode mode,
                   const std::function<PipeReader(const ExportPlan&)>& start);

}  // namespace quodex::cli
