// An export's run: the plan's outputs written to temporary files and put in
// place together, or its one container written into a pipe.
#pragma once

#include <functional>
#include <string>

#include "export/export_plan.h"
#include "progress.h"

namespace quodex::cli {

// Writes the plan's files; export's exit code. Throws as export does.
int WritePlan(const ExportPlan& plan, ProgressMode mode);

// Writes the plan's container into fd, called name in messages; 141 when
// the reader closed the pipe early.
int WriteToPipe(const ExportPlan& plan, ProgressMode mode, int fd, const std::string& name);

// For commands built on export (play):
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
