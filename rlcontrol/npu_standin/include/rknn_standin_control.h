#pragma once
// Test controls of the RKNN runtime stand-in: make any call return a chosen status, and look at
// what the runtime holds. Not part of the runtime's interface; only tests include it.

#include "rknn_api.h"

namespace rknn_standin {

// The stand-in's entry points, the query split by command.
enum class Call {
  Init,
  SetCoreMask,
  QuerySdkVersion,
  QueryInOutNum,
  QueryInputAttr,
  QueryOutputAttr,
  InputsSet,
  Run,
  OutputsGet,
  OutputsRelease,
};

// The status every stand-in call returns when it fails on its own (bad model, bad argument).
constexpr int kFailure = -1;

// The next `times` calls of `call` after `skip` further successful ones return `status` and do
// nothing else, except OutputsGet, which still hands out its buffers (as a runtime that fails
// part-way through would) so that a caller must release them.
void failCall(Call call, int status, int skip = 0, int times = 1);
// Forgets every planned failure.
void reset();

// Output sets fetched by rknn_outputs_get and not yet released, over all contexts.
int heldOutputSets();
// The core mask set on the newest context (0 before any).
int newestCoreMask();

}  // namespace rknn_standin
