#include "codecs/blob_rewrite.h"

#include <new>

#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::codecs {

std::int32_t RewriteBLOB(const CommandCall& call, int argument,
                         const std::function<std::int32_t(std::string_view, std::string&)>& codec) {
  HostHandle handle = *call.Blob(argument);
  std::string out;
  {
    const LockedHandle locked(handle);
    if (locked.Refused()) return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
    try {
      if (const std::int32_t result = codec(locked.View(), out); result != kRewriteDone) return result;
    } catch (const std::bad_alloc&) {
      return kRewriteNoMemory;
    } catch (const std::length_error&) {
      return kRewriteTooLarge;
    }
  }
  if (out.size() > static_cast<std::size_t>(kMaxBytes)) return kRewriteTooLarge;
  if (handle == nullptr) {
    if (out.empty()) return kRewriteDone;
    handle = host::HostNewHandle(0);
    if (handle == nullptr) return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
    StoreBLOBParameter(call, argument, handle);
  }
  if (SetBLOBBytes(handle, out.data(), static_cast<std::int32_t>(out.size())) == kBLOBFailed) {
    return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
  }
  return kRewriteDone;
}

}  // namespace uvo::codecs
