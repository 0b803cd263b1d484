#include "updater/windows/shutdown_block.h"

namespace {

CreateShutdownReason createReason = ShutdownBlockReasonCreate;
DestroyShutdownReason destroyReason = ShutdownBlockReasonDestroy;

}  // namespace

ShutdownBlock::ShutdownBlock(HWND window, const wchar_t* reason)
    : window_(window), registered_(createReason(window, reason) != FALSE) {}

ShutdownBlock::~ShutdownBlock() {
  if (registered_) destroyReason(window_);
}

void UseShutdownReasonCalls(CreateShutdownReason create, DestroyShutdownReason destroy) {
  createReason = create ? create : ShutdownBlockReasonCreate;
  destroyReason = destroy ? destroy : ShutdownBlockReasonDestroy;
}
