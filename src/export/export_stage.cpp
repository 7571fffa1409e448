#include "export/export_stage.hpp"

#include "platform/thread_id.hpp"

namespace qvt {

void udpInitialize(RunContext&, ExportStage&) {}
void closeExportSocket(ExportStage&) {}

void sendFlows(RunContext& run, ExportStage&, HashMapGrouperSender&, CaptureStage&) {
  QVT_LOG(run.logger, LogLevel::Info, "SENDER", "sendFlows",
          "Sender thread started with id : ", platform::currentThreadId());
}

}  // namespace qvt
